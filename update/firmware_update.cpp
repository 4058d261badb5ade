// The update procedure: erase pass, write pass with read-back and retries,
// whole-image check, confirm by length and checksum, reset. Worker thread only.
#include "update/firmware_update.h"

#include <algorithm>
#include <optional>

#include "log/log.h"
#include "protocol/abandon.h"
#include "protocol/command_exchange.h"
#include "protocol/current_port.h"
#include "update/flash_blocks.h"
#include "update/worker_events.h"

namespace {

constexpr int kMaxErrorLines = 9;  // more differing bytes are only counted


void ReportProgress(std::size_t done) { EmitProgress(done, g_image.size()); }

bool PortClosed() { return g_currentPort.load(std::memory_order_acquire) == nullptr; }

void ErasePass() {
  LogPrintf("erase ");
  for (int b = 0; b < g_blockCount; ++b) {
    for (int attempt = 0; attempt < kEraseAttempts; ++attempt) {
      if (EraseBlock(b)) break;
      if (PortClosed()) return;
    }
    if (PortClosed()) return;
  }
  LogPrintf("ok\r\n");
}

bool WritePass() {
  std::size_t remaining = g_image.size();
  ReportProgress(0);
  for (int b = 0; b < g_blockCount; ++b) {
    const std::size_t n = std::min(remaining, kBlockSize);
    bool done = false;
    for (int attempt = 0; attempt < kWriteAttempts && !done; ++attempt) {
      done = WriteBlock(b, n) && VerifyBlock(b, n);
      if (done) break;
      if (PortClosed()) return false;
      (void)EraseBlock(b);
      if (PortClosed()) return false;
    }
    if (!done || PortClosed()) return false;
    remaining -= n;
    ReportProgress(g_image.size() - remaining);
  }
  return true;
}

// Decides from the copy of the reply the wait accepted: the receiver's answer
// to the confirm itself (a reply naming 63, published after the confirm was
// about to go out), never what the slot holds by the time we look.
bool ConfirmAndReset(uint16_t checksum) {
  const std::size_t size = g_image.size();
  const ConfirmPayload confirm = MakeConfirmPayload(size, checksum);
  if (!AwaitQuietLine(kQuietBeforeConfirm)) {
    if (!PortClosed()) LogPrintf("Update confirm command failed\r\n");
    return false;
  }
  const std::optional<Reply> answer = SendCommandWait(kCmdConfirm, confirm.data(), confirm.size());
  if (!answer) {
    LogPrintf("Update confirm command failed\r\n");
    return false;
  }
  const Reply& reply = *answer;
  LogPrintf("returned cs=%02x%02x\r\n", reply.bytes[2], reply.bytes[3]);
  const uint8_t status = reply.bytes[1];
  const uint16_t returned = static_cast<uint16_t>(reply.bytes[2] << 8 | reply.bytes[3]);
  // An approval with another checksum means the receiver holds something
  // else than the image: as much a checksum failure as 0xEE.
  if (status == kStatusChecksumFailure || (status == kStatusSuccess && returned != checksum)) {
    LogPrintf("Update verify checksum failure\r\n");
    return false;
  }
  if (status != kStatusSuccess) {
    LogPrintf("Update verify unknown failure <%02x>\r\n", status);
    return false;
  }
  // One confirm, one answer: a second that says otherwise leaves the first
  // unproven, and what the receiver holds unknown.
  if (const std::optional<Reply> second = AwaitSecondAnswer(kConfirmSettle)) {
    const uint8_t otherStatus = second->bytes[1];
    if (otherStatus == kStatusChecksumFailure)
      LogPrintf("Update verify checksum failure\r\n");
    else
      LogPrintf("Update verify unknown failure <%02x>\r\n", otherStatus);
    return false;
  }
  // Ended before the settle did: the approval stands unproven.
  if (g_portAbandoned.load(std::memory_order_acquire) || PortClosed()) return false;
  LogPrintf("Issuing cpu reset command\r\n");
  const ConfirmPayload reset = MakeResetPayload(size, checksum);
  // The receiver may answer the reset with any reply or none; one that names
  // none of our other commands ends the resends, whatever its byte 2.
  if (!SendCommandWait(kCmdConfirm, reset.data(), reset.size(), ReplyRule::kAnyButAnother))
    LogPrintf("reset command failed. Please reset the unit manually\r\n");
  return true;
}

bool RunWithBuffer() {
  ErasePass();
  if (PortClosed() || !WritePass()) return false;
  const uint16_t checksum = ImageChecksum();
  return WholeImageMatches(g_image, g_readBack, checksum) && ConfirmAndReset(checksum);
}

}  // namespace

uint16_t ImageChecksum() {
  uint16_t sum = 0;
  for (const uint8_t b : g_image) sum = static_cast<uint16_t>(sum + b);
  return sum;
}

bool WholeImageMatches(std::span<const uint8_t> image, const uint8_t* readBack, uint16_t checksum) {
  int differing = 0;
  for (std::size_t i = 0; i < image.size(); ++i) differing += image[i] != readBack[i];
  if (differing == 0) {
    LogPrintf("Checksum passed for %d bytes. cs=%04x\r\n", static_cast<int>(image.size()), checksum);
    return true;
  }
  LogPrintf("verify failed %d\r\n", differing);
  if (differing <= kMaxErrorLines) {
    for (std::size_t i = 0; i < image.size(); ++i)
      if (image[i] != readBack[i])
        LogPrintf("err: %04x %02x %02x\r\n", static_cast<unsigned>(i), image[i], readBack[i]);
  }
  LogPrintf("Update aborted %d %d\r\n", static_cast<int>(image.size()), static_cast<int>(image.size()));
  return false;
}

bool RunFirmwareUpdate() {
  // An image outside the flash window would wrap onto the flash below it.
  if (g_image.empty() || g_image.size() > kMaxImageSize) return false;
  ReadBackRun readBack(g_image.size());
  if (readBack.bytes == nullptr) return false;
  const bool updated = RunWithBuffer();
  if (!updated) {
    LogPrintf("Firmware Update failed\r\n");
    return false;
  }
  LogPrintf("Updated firmware was sent. Varnok will be reset with new firmware\r\n");
  return true;
}
