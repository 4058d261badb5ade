// The simulated receiver's commands over its NOR flash model.
#include "sim/command_model.h"

#include <algorithm>

namespace sim {
namespace {

using namespace std::chrono_literals;

constexpr auto kResetQuiet = 500ms;  // the receiver restarts into its firmware

}  // namespace

// Faults are drawn in a fixed order: drop, delay, duplicate. Each rate is tested before its draw,
// so a fault that is switched off uses up no random number. A delay applies to both copies of a
// duplicated reply.
void CommandModel::Reply(const std::vector<uint8_t>& message, Clock::time_point at, int confirmStatus,
                         int confirmSum) {
  const SimFaults& f = options_.faults;
  if (f.dropReplies > 0 && Chance(rng_) < f.dropReplies) return;
  if (f.delayReplies > 0 && Chance(rng_) < f.delayReplies) at += std::chrono::milliseconds(f.delayMs);
  line_.Send(message, at, true, rng_, confirmStatus, confirmSum);
  if (f.duplicateReplies > 0 && Chance(rng_) < f.duplicateReplies)
    line_.Send(message, at, true, rng_, confirmStatus, confirmSum);
}

// Works out when the reply is due instead of sleeping: 250 microseconds move `at` on by that much
// and add 0.00025 to flashSeconds. It takes shared_.lock itself, and std::mutex is not recursive,
// so a caller must have let go of it first.
Clock::time_point CommandModel::AfterFlash(Clock::time_point at, int micros) {
  if (micros <= 0) return at;
  std::lock_guard<std::mutex> hold(shared_.lock);
  shared_.stats.flashSeconds += micros * 1e-6;
  return at + std::chrono::microseconds(micros);
}

// The first two payload bytes choose between checksum confirm, reset and refusal. A three-byte
// size and a two-byte sum follow, high byte first, so 00 01 00 is a size of 256.
CommandModel::Effect CommandModel::Confirm(const uint8_t* p, std::size_t payload, Clock::time_point at,
                                           bool answer) {
  const SimFaults& f = options_.faults;
  if (payload < 7) return Effect::kNone;
  const uint32_t size = static_cast<uint32_t>(p[2] << 16 | p[3] << 8 | p[4]);
  const uint16_t expected = static_cast<uint16_t>(p[5] << 8 | p[6]);
  if (p[0] == kConfirmKey[0] && p[1] == kConfirmKey[1]) {
    uint16_t sum = 0;
    {
      std::lock_guard<std::mutex> hold(shared_.lock);
      // The size comes from the message and may exceed the window; the clip keeps both loops
      // inside flash.
      const uint32_t held = std::min<uint32_t>(size, kWindowSize);
      if (f.disturbBeforeConfirm) {
        // The first byte with a bit to lose loses its lowest set bit.
        for (uint32_t i = 0; i < held; ++i)
          if (flash[i] != 0) {
            // 0x6C & 0x6B gives 0x68. The damage stays in flash, so the sum below includes it and
            // a repeated confirm takes another bit.
            flash[i] = static_cast<uint8_t>(flash[i] & (flash[i] - 1));
            break;
          }
      }
      // The sum wraps at 16 bits: 300 bytes of 0xFF make 76500, kept as 10964.
      for (uint32_t i = 0; i < held; ++i) sum = static_cast<uint16_t>(sum + flash[i]);
    }
    const uint8_t status = f.confirmStatus >= 0                 ? static_cast<uint8_t>(f.confirmStatus)
                           : sum == expected || f.approveAnySum ? kOk
                                                                : kChecksumFailure;
    if (!answer) return Effect::kNone;
    // Such a receiver reads the confirm only once its stray approval is out.
    if (f.approvalBehindReadMs >= 0) at = std::max(at, strayApprovalAt_ + std::chrono::microseconds(100));
    {
      std::lock_guard<std::mutex> hold(shared_.lock);
      ++shared_.stats.confirms;
    }
    Reply(CommandReply(kCmdConfirm, status, sum), at, status, sum);
    // Goes straight to the line, past the drop, delay and duplicate faults. Its due time equals
    // that of an undelayed confirm reply, and the line's stable sort then keeps it behind.
    if (f.staleReplyBehindConfirm) line_.Send(CommandReply(kCmdWrite, kOk, 0), at, true, rng_);
    return Effect::kNone;
  }
  if (p[0] == kExpectedResetKey[0] && p[1] == kExpectedResetKey[1]) {
    if (f.ignoreReset) return Effect::kNone;
    if (answer) Reply(CommandReply(kCmdConfirm, kOk, 0), at);
    std::lock_guard<std::mutex> hold(shared_.lock);
    ++shared_.stats.resets;
    // Measured from the command's arrival: one arriving 499 ms later is ignored, one at 500 ms is
    // handled.
    quietUntil_ = at + kResetQuiet;
    return Effect::kNone;
  }
  {
    std::lock_guard<std::mutex> hold(shared_.lock);
    ++shared_.stats.badResetKeys;
  }
  // A key it does not know is refused like any command it cannot carry out.
  if (answer) Reply({kVendor, kSubNack, 3, kCmdConfirm, 0}, at);
  return Effect::kNone;
}

CommandModel::Effect CommandModel::Handle(const uint8_t* m, std::size_t length, Clock::time_point at) {
  if (length < 4) return Effect::kNone;
  const uint8_t code = m[1];
  const uint8_t* p = m + 4;
  const std::size_t payload = length - 4;
  // Bytes 0x12 0x34 give 0x12340. It reads two payload bytes, so each case checks the length
  // before calling it.
  const auto address = [&] { return static_cast<uint32_t>(p[0] << 8 | p[1]) << 4; };
  const SimFaults& f = options_.faults;
  {
    std::lock_guard<std::mutex> hold(shared_.lock);
    ++shared_.stats.commands;
    ++shared_.stats.commandsByCode[code];
  }
  // Messages ignored during a restart count too. With hangUpAfterCommands at 3, the fourth message
  // hangs up.
  ++sends_;
  if (f.hangUpAfterCommands >= 0 && sends_ > static_cast<uint64_t>(f.hangUpAfterCommands))
    return Effect::kHangUp;
  if (at < quietUntil_) return Effect::kNone;  // still restarting
  if (f.silentAfterCommands >= 0 && sends_ > static_cast<uint64_t>(f.silentAfterCommands))
    return Effect::kNone;
  // With 3, only messages 3, 6, 9 and so on are answered; the others still change the flash.
  const bool answer = f.answerEveryKth <= 1 || sends_ % static_cast<uint64_t>(f.answerEveryKth) == 0;
  if (f.refuseWithCode >= 0) {
    if (answer) Reply(CommandReply(static_cast<uint8_t>(f.refuseWithCode), kRefused, 0), at);
    return Effect::kNone;
  }

  switch (code) {
    case kCmdErase: {
      if (payload < 2) return Effect::kNone;
      const uint32_t start = address();
      if (start < kWindowStart || start >= kWindowEnd) break;
      // Rounds down to the start of the block holding the address. The window check above keeps
      // the unsigned subtraction from wrapping.
      const uint32_t offset = (start - kWindowStart) / kBlock * kBlock;
      if (static_cast<int>(offset / kBlock) == f.neverEraseBlock) return Effect::kNone;
      {
        std::lock_guard<std::mutex> hold(shared_.lock);
        std::fill_n(flash.begin() + offset, std::min<std::size_t>(kBlock, kWindowSize - offset), 0xFF);
      }
      if (answer) Reply(CommandReply(code, kOk, 0), AfterFlash(at, options_.eraseMicros));
      return Effect::kNone;
    }
    case kCmdWrite: {
      // The first test makes p[2] readable for the second: a count of 16 needs 19 payload bytes.
      if (payload < 3 || payload < 3u + p[2]) return Effect::kNone;
      const uint32_t start = address();
      const uint8_t count = p[2];
      {
        std::lock_guard<std::mutex> hold(shared_.lock);
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t a = start + i;
          if (a < kWindowStart || a >= kWindowEnd) continue;
          uint8_t stored = p[3 + i];
          if (f.corruptBytes > 0 && Chance(rng_) < f.corruptBytes) stored &= ~(1u << (rng_() % 8));
          flash[a - kWindowStart] &= stored;  // NOR flash: a write only clears bits
          // An erase does not lower this mark, so heldSum may include erased bytes as 0xFF.
          writtenEnd_ = std::max(writtenEnd_, a - kWindowStart + 1);
        }
      }
      if (answer) Reply(CommandReply(code, kOk, 0), AfterFlash(at, options_.writeMicros));
      return Effect::kNone;
    }
    case kCmdRead: {
      if (payload < 3) return Effect::kNone;
      const uint32_t start = address();
      const uint8_t count = p[2];
      std::vector<uint8_t> reply = {kVendor, kSubReadReply, p[0], p[1], 0, count};
      {
        std::lock_guard<std::mutex> hold(shared_.lock);
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t a = start + i;
          reply.push_back(a >= kWindowStart && a < kWindowEnd ? flash[a - kWindowStart] : 0xFF);
        }
      }
      if (!answer) return Effect::kNone;
      // Adds up the window from its start to writtenEnd_, wrapping as Confirm's sum does, so the
      // two agree when the confirm names that same size and flash has not changed. It locks for
      // itself, hence the closed scope above.
      const auto heldSum = [&] {
        uint16_t held = 0;
        std::lock_guard<std::mutex> hold(shared_.lock);
        for (uint32_t i = 0; i < writtenEnd_; ++i) held = static_cast<uint16_t>(held + flash[i]);
        return held;
      };
      // Just ahead of the read-back reply, so it reaches the host before
      // the host can have sent the confirm: nobody asked for it yet.
      if (f.unaskedApprovals) line_.Send(CommandReply(kCmdConfirm, kOk, heldSum()), at, true, rng_);
      Reply(reply, at);
      // Behind the last read-back reply, it may reach a host that has just
      // sent the confirm, ahead of the real answer.
      if (f.approvalBehindReadMs >= 0) {
        // Kept so that Confirm can hold its answer until after this approval; a later read
        // replaces it.
        strayApprovalAt_ = at + std::chrono::milliseconds(f.approvalBehindReadMs);
        line_.Send(CommandReply(kCmdConfirm, kOk, heldSum()), strayApprovalAt_, true, rng_);
      }
      return Effect::kNone;
    }
    case kCmdConfirm: return Confirm(p, payload, at, answer);
    default: break;
  }
  // Anything the receiver cannot carry out is refused with a negative
  // acknowledgement, which never completes the updater's wait.
  if (answer) Reply({kVendor, kSubNack, 3, code, 0}, at);
  return Effect::kNone;
}

}  // namespace sim
