// The simulated receiver's own view of the wire: message IDs, command codes,
// sub-codes, statuses and keys, written from the receiver's protocol. Kept
// apart from the updater's constants on purpose: a test peer that shared them
// could not catch their mistakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "sim/sim_receiver.h"

namespace sim {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kHostCommand = 0x7B;
constexpr uint8_t kVendor = 0x7C;
constexpr uint8_t kCmdWrite = 60, kCmdRead = 62, kCmdConfirm = 63, kCmdErase = 64;
constexpr uint8_t kSubRecords = 3, kSubReadReply = 60, kSubCommandReply = 61, kSubAck = 80, kSubNack = 88;
constexpr uint8_t kOk = 0x11, kChecksumFailure = 0xEE;
constexpr uint8_t kRefused = 0x00;  // the status of a command it will not carry out
constexpr uint8_t kConfirmKey[2] = {0x01, 0x80};
// The key the receiver's firmware resets on.
constexpr uint8_t kExpectedResetKey[2] = {0xA5, 0x5A};
constexpr uint32_t kBlock = 1024;

inline std::vector<uint8_t> CommandReply(uint8_t code, uint8_t status, uint16_t check) {
  return {kVendor, kSubCommandReply, code, status, static_cast<uint8_t>(check >> 8), static_cast<uint8_t>(check)};
}

// A uniform draw in [0, 1) from `r`, the coin every fault tosses.
inline double Chance(std::mt19937& r) { return std::uniform_real_distribution<double>(0, 1)(r); }

// What other threads read of the running receiver, under `lock`.
struct SimShared {
  mutable std::mutex lock;
  SimStats stats;
};

}  // namespace sim
