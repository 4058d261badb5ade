// What the simulated receiver's thread holds on every platform: its options,
// the paced line, the command model over the flash and the unasked traffic.
// Each platform's running receiver (sim/posix, sim/win32) is one, with the
// line's ends, the loop that waits on them and the two calls below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "link/frame_codec.h"
#include "sim/command_model.h"
#include "sim/paced_line.h"
#include "sim/sim_receiver.h"
#include "sim/sim_wire.h"
#include "sim/traffic.h"

namespace sim {

struct ReceiverCore {
  explicit ReceiverCore(const SimOptions& o)
      : options(o), line(options, shared), model(options, shared, line), traffic(options, shared, line) {}
  virtual ~ReceiverCore() = default;

  // Wakes the receiver's thread to look at `stop` and the traffic switch.
  virtual void Wake() = 0;
  // Lets go of the line once the thread has ended.
  virtual void ReleaseLine() = 0;

  // A whole frame from the updater: a command with a right check sequence
  // goes to the model, anything else is ignored. True when the command pulled
  // the cable.
  bool HandleFrame(const uint8_t* frame, std::size_t length, Clock::time_point at);

  SimOptions options;
  std::thread thread;
  std::atomic<bool> stop{false};

  SimShared shared;   // stats and (in the model) the flash, read by other threads
  Deframer deframer;  // the receiver's own, apart from the updater's
  PacedLine line;
  CommandModel model;
  TrafficSource traffic;
};

}  // namespace sim
