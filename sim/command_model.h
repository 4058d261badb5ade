// The simulated receiver's command and flash model: the updater's commands
// carried out over a NOR flash model of the window and answered, with the
// faults of the command path drawn from the seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "sim/paced_line.h"
#include "sim/sim_wire.h"

namespace sim {

class CommandModel {
 public:
  CommandModel(const SimOptions& options, SimShared& shared, PacedLine& line)
      : options_(options), shared_(shared), line_(line), rng_(options.faults.seed) {}

  enum class Effect { kNone, kHangUp };

  // A command message (ID first, without its check bytes) that arrived at `at`.
  // kHangUp: the cable is to be pulled now.
  Effect Handle(const uint8_t* m, std::size_t length, Clock::time_point at);

  // Until then the receiver sends no unasked traffic: it is restarting after
  // a reset (and answers nothing), or, if it is so made, erasing.
  Clock::time_point QuietUntil() const {
    return erasing_ && options_.choices.quietWhileErasing ? Clock::time_point::max() : quietUntil_;
  }

  // The window. Written by the receiver's thread and read by others, both
  // under shared_.lock.
  std::array<uint8_t, kWindowSize> flash{};

 private:
  // A reply, or none, late or twice, as the faults say.
  void Reply(const std::vector<uint8_t>& message, Clock::time_point at, int confirmStatus = -1,
             int confirmSum = -1);
  Clock::time_point AfterFlash(Clock::time_point at, int micros);
  Effect Confirm(const uint8_t* p, std::size_t payload, Clock::time_point at, bool answer);
  // The command reply to an erase or a write, byte 2 as the receiver is made.
  std::vector<uint8_t> EraseWriteReply(uint8_t code) const;

  const SimOptions& options_;
  SimShared& shared_;
  PacedLine& line_;
  std::mt19937 rng_;  // the same seed, the same schedule
  uint64_t sends_ = 0;
  uint32_t writtenEnd_ = 0;  // one past the highest offset written in the window
  Clock::time_point quietUntil_{};
  bool erasing_ = false;                 // the last command it carried out was an erase
  Clock::time_point strayApprovalAt_{};  // when the last approval nobody asked for is due
};

}  // namespace sim
