// The verify: each block of the image read back with the write pass's own
// read-back and compared, then the receiver's own check (the confirm), then
// one line that says whether the receiver holds the image. Reads and the
// confirm are all that go to the receiver. Worker thread only.
#include "update/firmware_verify.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "log/log.h"
#include "protocol/abandon.h"
#include "protocol/command_exchange.h"
#include "protocol/reply_slot.h"
#include "protocol/current_port.h"
#include "update/firmware_update.h"
#include "update/flash_blocks.h"
#include "update/worker_events.h"
#include "varnok_settings.h"

namespace {

// How long a reply doubled by the receiver may trail the last read's. After a
// timed-out send its late reply may come up to one attempt's time-out later.
constexpr std::chrono::milliseconds kTrailingReply{50};

bool Abandoned() { return g_portAbandoned.load(std::memory_order_acquire); }

bool PortClosed() { return g_currentPort.load(std::memory_order_acquire) == nullptr; }

void ReportProgress(std::size_t done) { EmitProgress(done, g_image.size()); }

// The read replies heard since `heardBefore` against the `reads` answered,
// once the one a late or doubled reply would leave behind had time to come.
bool RepliesCrossed(uint32_t heardBefore, std::size_t reads, bool anyTimedOut) {
  AwaitReplyTo(kCmdReadChunk);  // before the count: a reply from now on is kept for the wait
  if (ReadRepliesHeard() - heardBefore > reads) return true;
  const auto wait = anyTimedOut ? kAttemptTimeout : kTrailingReply;
  return WaitForReply(std::chrono::steady_clock::now() + wait, Abandoned).has_value();
}

void ReadBackPass(VerifyOutcome& outcome, bool stopAtFirstDifference, std::size_t& reads) {
  std::size_t remaining = g_image.size();
  ReportProgress(0);
  for (int b = 0; b < outcome.blocks && !PortClosed(); ++b) {
    const std::size_t n = std::min(remaining, kBlockSize);
    LogPrintf("check block %d/%d", b + 1, outcome.blocks);
    // Every answered read counts, those of a block cut short too.
    const ReadBack read = ReadBackBlock(b, n, &reads);
    if (read == ReadBack::kNoReply) return;
    ++outcome.checked;
    remaining -= n;
    ReportProgress(g_image.size() - remaining);
    if (read == ReadBack::kDiffers) {
      outcome.differing.push_back(b + 1);
      if (stopAtFirstDifference) {
        outcome.stoppedAtDifference = true;
        return;
      }
    }
  }
  outcome.complete = outcome.checked == outcome.blocks;
}

// printf's conventions into a string, for the closing line.
template <typename... Args>
std::string Formatted(const char* format, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

std::string DiffersLine(const VerifyOutcome& outcome) {
  const int differing = static_cast<int>(outcome.differing.size());
  if (outcome.confirmAsked)
    return Formatted(
        "Varnok does not hold firmware %s: the read-back matches, but its own check refused it "
        "(status %02x, returned cs=%04x)",
        kFirmwareVersion, outcome.confirm.status, outcome.confirm.returned);
  if (outcome.complete || outcome.stoppedAtDifference) {
    if (differing > 1)
      return Formatted("Varnok does not hold firmware %s: %d blocks differ, the first at block %d",
                       kFirmwareVersion, differing, outcome.differing.front());
    return Formatted("Varnok does not hold firmware %s: block %d differs", kFirmwareVersion,
                     outcome.differing.front());
  }
  // Cut short: what was checked, and that the rest was not.
  return Formatted(
      "Varnok does not hold firmware %s: %d of %d blocks checked %s, the first at block %d; "
      "the check did not finish: no answer at block %d of %d",
      kFirmwareVersion, differing, outcome.checked, differing == 1 ? "differs" : "differ",
      outcome.differing.front(), outcome.checked + 1, outcome.blocks);
}

// The verify's closing line, without its line end.
std::string VerdictLine(const VerifyOutcome& outcome, uint16_t checksum) {
  switch (outcome.verdict) {
    case VerifyVerdict::kHolds:
      return Formatted("Varnok holds firmware %s (%d bytes, cs=%04x)", kFirmwareVersion,
                       static_cast<int>(g_image.size()), checksum);
    case VerifyVerdict::kDiffers: return DiffersLine(outcome);
    case VerifyVerdict::kUnfinished: break;
  }
  return "Varnok verify not finished: " + UnfinishedReason(outcome);
}

VerifyVerdict VerdictOf(const VerifyOutcome& outcome) {
  if (outcome.crossed) return VerifyVerdict::kUnfinished;
  if (!outcome.differing.empty()) return VerifyVerdict::kDiffers;
  if (!outcome.complete || !outcome.confirmAsked) return VerifyVerdict::kUnfinished;
  switch (outcome.confirm.verdict) {
    case ConfirmVerdict::kApproved: return VerifyVerdict::kHolds;
    case ConfirmVerdict::kRefused: return VerifyVerdict::kDiffers;
    case ConfirmVerdict::kContradicted:
    case ConfirmVerdict::kNoAnswer:
    case ConfirmVerdict::kCutShort: break;
  }
  return VerifyVerdict::kUnfinished;
}

}  // namespace

std::string UnfinishedReason(const VerifyOutcome& outcome) {
  if (outcome.crossed) return "it sent more read replies than it was asked for";
  char reason[160];
  if (!outcome.confirmAsked && outcome.complete)
    return "the read-back matches, but the port closed before the confirm";
  if (!outcome.confirmAsked) {
    std::snprintf(reason, sizeof reason, "no answer at block %d of %d", outcome.checked + 1, outcome.blocks);
    return reason;
  }
  const ConfirmAnswer& confirm = outcome.confirm;
  switch (confirm.verdict) {
    case ConfirmVerdict::kContradicted:
      std::snprintf(reason, sizeof reason,
                    "the read-back matches, but it answered the confirm twice, differently (status "
                    "%02x, then %02x)",
                    confirm.status, confirm.secondStatus);
      return reason;
    case ConfirmVerdict::kNoAnswer:
      return confirm.sent ? "the read-back matches, but it did not answer the confirm"
                          : "the read-back matches, but the line did not fall quiet for the confirm";
    case ConfirmVerdict::kCutShort: return "the read-back matches, but the run ended before its confirm stood";
    case ConfirmVerdict::kApproved:
    case ConfirmVerdict::kRefused: break;
  }
  return {};
}

VerifyOutcome RunFirmwareVerify(bool stopAtFirstDifference) {
  VerifyOutcome outcome;
  // An image outside the flash window cannot be there.
  if (g_image.empty() || g_image.size() > kMaxImageSize) return outcome;
  const ReadBackRun readBack(g_image.size());
  if (readBack.bytes == nullptr) return outcome;
  outcome.blocks = g_blockCount;
  const uint32_t heardBefore = ReadRepliesHeard();
  const uint32_t timedOutBefore = TimedOutSends();
  std::size_t reads = 0;
  ReadBackPass(outcome, stopAtFirstDifference, reads);
  if (outcome.complete || !outcome.differing.empty())
    outcome.crossed = RepliesCrossed(heardBefore, reads, TimedOutSends() != timedOutBefore);
  const uint16_t checksum = ImageChecksum();
  // The read-back shows the bytes we could read; the receiver's own check
  // shows what it holds. Both must agree before it holds the image.
  if (outcome.complete && outcome.differing.empty() && !outcome.crossed && !PortClosed()) {
    outcome.confirmAsked = true;
    outcome.confirm = AskReceiverToConfirm(checksum);
  }
  outcome.verdict = VerdictOf(outcome);
  outcome.closingLine = VerdictLine(outcome, checksum);
  LogPrintf("%s\r\n", outcome.closingLine.c_str());
  EmitVerified(outcome);
  return outcome;
}
