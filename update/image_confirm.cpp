// The confirm and the reset: what the update and the verify ask of the
// receiver once its flash has been read back. Worker thread only.
#include "update/image_confirm.h"

#include <optional>

#include "log/log.h"
#include "protocol/abandon.h"
#include "protocol/command_exchange.h"
#include "protocol/current_port.h"
#include "update/flash_blocks.h"

namespace {

bool PortClosed() { return g_currentPort.load(std::memory_order_acquire) == nullptr; }

}  // namespace

// Decides from the copy of the reply the wait accepted: the receiver's answer
// to the confirm itself (a reply naming 63, published after the confirm was
// about to go out), never what the slot holds by the time we look.
ConfirmAnswer AskReceiverToConfirm(uint16_t checksum) {
  ConfirmAnswer result;
  if (!AwaitQuietLine(kQuietBeforeConfirm)) return result;
  const ConfirmPayload confirm = MakeConfirmPayload(g_image.size(), checksum);
  result.sent = true;
  const std::optional<Reply> answer = SendCommandWait(kCmdConfirm, confirm.data(), confirm.size());
  if (!answer) return result;
  LogPrintf("returned cs=%02x%02x\r\n", answer->bytes[2], answer->bytes[3]);
  result.status = answer->bytes[1];
  result.returned = static_cast<uint16_t>(answer->bytes[2] << 8 | answer->bytes[3]);
  // An approval with another checksum means the receiver holds something
  // else than the image: as much a refusal as 0xEE.
  if (result.status != kStatusSuccess || result.returned != checksum) {
    result.verdict = ConfirmVerdict::kRefused;
    return result;
  }
  // One confirm, one answer: a second that says otherwise leaves the first
  // unproven, and what the receiver holds unknown.
  if (const std::optional<Reply> second = AwaitSecondAnswer(kConfirmSettle)) {
    result.verdict = ConfirmVerdict::kContradicted;
    result.secondStatus = second->bytes[1];
    return result;
  }
  // Ended before the settle did: the approval stands unproven.
  result.verdict = g_portAbandoned.load(std::memory_order_acquire) || PortClosed() ? ConfirmVerdict::kCutShort
                                                                                   : ConfirmVerdict::kApproved;
  return result;
}

void ResetReceiver(uint16_t checksum, const char* line) {
  LogPrintf("%s\r\n", line);
  const ConfirmPayload reset = MakeResetPayload(g_image.size(), checksum);
  // The receiver may answer the reset with any reply or none; one that names
  // none of our other commands ends the resends, whatever its byte 2.
  if (!SendCommandWait(kCmdConfirm, reset.data(), reset.size(), ReplyRule::kAnyButAnother))
    LogPrintf("reset command failed. Please reset the unit manually\r\n");
}
