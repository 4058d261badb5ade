// The simulated receiver's commands over its NOR flash model.
#include "sim/command_model.h"

#include <algorithm>

namespace sim {
namespace {

using namespace std::chrono_literals;

constexpr auto kResetQuiet = 500ms;                // the receiver restarts into its firmware
constexpr uint8_t kResetAnsweredOtherwise = 0x00;  // byte 2 of such a receiver's reply to the reset

}  // namespace

void CommandModel::Reply(const std::vector<uint8_t>& message, Clock::time_point at, int confirmStatus,
                         int confirmSum) {
  const SimFaults& f = options_.faults;
  const bool chatter = options_.choices.chatter;
  // Unasked messages whose content is the receiver's own: they answer nothing.
  if (chatter) line_.Send({kVendor, kSubAck, 4, message[2], 0x2A, 0x07}, at, false, rng_);
  const bool dropped = (f.dropReplyTo > 0 && sends_ == static_cast<uint64_t>(f.dropReplyTo)) ||
                       (f.dropReplies > 0 && Chance(rng_) < f.dropReplies);
  if (!dropped) {
    if (f.delayReplies > 0 && Chance(rng_) < f.delayReplies) at += std::chrono::milliseconds(f.delayMs);
    line_.Send(message, at, true, rng_, confirmStatus, confirmSum);
    if (f.duplicateReplies > 0 && Chance(rng_) < f.duplicateReplies)
      line_.Send(message, at, true, rng_, confirmStatus, confirmSum);
    if (f.doubleReplyTo > 0 && sends_ == static_cast<uint64_t>(f.doubleReplyTo))
      line_.Send(message, at + std::chrono::milliseconds(f.doubledReplyLagMs), true, rng_, confirmStatus,
                 confirmSum);
  }
  if (chatter) {
    line_.Send({kVendor, kSubNack, 2, message[1]}, at, false, rng_);
    line_.Send({kVendor, kSubRecords, 2, 1, 0x0A, 6, 13, '1', '.', '6', '.', '3'}, at, false, rng_);
  }
}

std::vector<uint8_t> CommandModel::EraseWriteReply(uint8_t code) const {
  switch (options_.choices.eraseWriteNames) {
    case SimChoices::Names::kCommand: break;
    case SimChoices::Names::kStatus: return {kVendor, kSubCommandReply, kOk, 0x00, 0x00, 0x00};
    case SimChoices::Names::kValue: return CommandReply(options_.choices.eraseWriteValue, kOk, 0);
  }
  return CommandReply(code, kOk, 0);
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
      const uint32_t held = std::min<uint32_t>(size, kWindowSize);
      if (f.disturbBeforeConfirm) {
        // The first byte with a bit to lose loses its lowest set bit.
        for (uint32_t i = 0; i < held; ++i)
          if (flash[i] != 0) {
            flash[i] = static_cast<uint8_t>(flash[i] & (flash[i] - 1));
            break;
          }
      }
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
    at += std::chrono::milliseconds(options_.choices.confirmDelayMs);
    Reply(CommandReply(kCmdConfirm, status, sum), at, status, sum);
    if (f.staleReplyBehindConfirm) line_.Send(CommandReply(kCmdWrite, kOk, 0), at, true, rng_);
    return Effect::kNone;
  }
  if (p[0] == kExpectedResetKey[0] && p[1] == kExpectedResetKey[1]) {
    if (f.ignoreReset) return Effect::kNone;
    const SimChoices::Reset way = options_.choices.reset;
    if (answer && way != SimChoices::Reset::kUnanswered)
      Reply(CommandReply(way == SimChoices::Reset::kAnsweredOtherwise ? kResetAnsweredOtherwise : kCmdConfirm, kOk,
                         0),
            at);
    std::lock_guard<std::mutex> hold(shared_.lock);
    ++shared_.stats.resets;
    // Silent for good: it starts no firmware that talks on this line again.
    quietUntil_ = way == SimChoices::Reset::kAnsweredThenSilent ? Clock::time_point::max() : at + kResetQuiet;
    // The firmware it leaves sends nothing more: the rest of this second's
    // frames go with it, or a host would take the restarting receiver for a
    // ready one and lose its first command to the restart.
    line_.DropUnasked();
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
  const auto address = [&] { return static_cast<uint32_t>(p[0] << 8 | p[1]) << 4; };
  const SimFaults& f = options_.faults;
  {
    std::lock_guard<std::mutex> hold(shared_.lock);
    ++shared_.stats.commands;
    ++shared_.stats.commandsByCode[code];
  }
  ++sends_;
  if (f.hangUpAfterCommands >= 0 && sends_ > static_cast<uint64_t>(f.hangUpAfterCommands)) return Effect::kHangUp;
  if (at < quietUntil_) return Effect::kNone;  // still restarting
  erasing_ = code == kCmdErase;
  if (f.silentAfterCommands >= 0 && sends_ > static_cast<uint64_t>(f.silentAfterCommands)) return Effect::kNone;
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
      const uint32_t offset = (start - kWindowStart) / kBlock * kBlock;
      if (static_cast<int>(offset / kBlock) == f.neverEraseBlock) return Effect::kNone;
      {
        std::lock_guard<std::mutex> hold(shared_.lock);
        std::fill_n(flash.begin() + offset, std::min<std::size_t>(kBlock, kWindowSize - offset), 0xFF);
      }
      if (answer) Reply(EraseWriteReply(code), AfterFlash(at, options_.eraseMicros));
      return Effect::kNone;
    }
    case kCmdWrite: {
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
          writtenEnd_ = std::max(writtenEnd_, a - kWindowStart + 1);
        }
      }
      if (answer) Reply(EraseWriteReply(code), AfterFlash(at, options_.writeMicros));
      return Effect::kNone;
    }
    case kCmdRead: {
      if (payload < 3) return Effect::kNone;
      const uint32_t start = address();
      const uint8_t count = p[2];
      const SimChoices& c = options_.choices;
      std::vector<uint8_t> reply = {kVendor, kSubReadReply, p[0], p[1], 0, count};
      if (c.fixedReadHeader) std::copy(c.readHeader.begin(), c.readHeader.end(), reply.begin() + 2);
      {
        std::lock_guard<std::mutex> hold(shared_.lock);
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t a = start + i;
          reply.push_back(a >= kWindowStart && a < kWindowEnd ? flash[a - kWindowStart] : 0xFF);
        }
      }
      if (!answer) return Effect::kNone;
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
