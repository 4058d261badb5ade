// The line's floor: the bytes a clean run puts on the line in each direction,
// laid out as the simulated receiver lays out its replies, and the shortest
// time those bytes and the modelled flash allow.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/sim_receiver.h"

namespace bench {

struct LineBytes {
  uint64_t toReceiver = 0;  // the host's command frames
  uint64_t replies = 0;     // the replies, laid out as the simulated receiver does
  int commands = 0, erases = 0, writes = 0;
};

// What a clean update of `image` sends and receives, command by command.
LineBytes CleanRunBytes(std::span<const uint8_t> image);

// The command frames of that clean update, in the order the updater sends
// them, as the ideal host replays them.
std::vector<std::vector<uint8_t>> CleanRunCommandFrames(std::span<const uint8_t> image);

// Every command byte and every reply byte the receiver counted, at 10 bits a
// byte, the modelled flash time, and the time replies waited behind traffic.
double ByteFloorSeconds(const sim::SimStats& stats, int baud);

}  // namespace bench
