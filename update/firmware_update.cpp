// The update procedure: erase pass, write pass with read-back and retries,
// whole-image check, confirm by length and checksum, reset. Worker thread only.
#include "update/firmware_update.h"

#include <algorithm>

#include "log/log.h"
#include "protocol/abandon.h"
#include "protocol/command_exchange.h"
#include "protocol/current_port.h"
#include "update/flash_blocks.h"
#include "update/image_confirm.h"
#include "update/worker_events.h"

namespace {

constexpr int kMaxErrorLines = 9;  // more differing bytes are only counted

void ReportProgress(std::size_t done) { EmitProgress(done, g_image.size()); }

// Loaded afresh on each call, since the port can close in the middle of a pass.
bool PortClosed() { return g_currentPort.load(std::memory_order_acquire) == nullptr; }

// Tries each block up to kEraseAttempts times. A block that still fails does not stop the pass:
// WritePass verifies each block and erases it again before a retry.
void ErasePass() {
  LogPrintf("erase ");
  for (int b = 0; b < g_blockCount; ++b) {
    for (int attempt = 0; attempt < kEraseAttempts; ++attempt) {
      if (EraseBlock(b)) break;
      if (PortClosed()) return;
    }
    // Catches a port that closed during the last attempt or right after a successful erase, so the
    // closing "ok" is not logged for it.
    if (PortClosed()) return;
  }
  LogPrintf("ok\r\n");
}

// True only when each block was written and read back correctly within kWriteAttempts. The first
// block to fail ends the pass, leaving later blocks unwritten.
bool WritePass() {
  std::size_t remaining = g_image.size();
  ReportProgress(0);
  for (int b = 0; b < g_blockCount; ++b) {
    // The last block may be short: an image of two and a half blocks gives two full blocks, then
    // half of one.
    const std::size_t n = std::min(remaining, kBlockSize);
    bool done = false;
    for (int attempt = 0; attempt < kWriteAttempts && !done; ++attempt) {
      done = WriteBlock(b, n) && VerifyBlock(b, n);
      if (done) break;
      // Checked before the erase, so a lost port ends the pass instead of using up the remaining
      // attempts.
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

// The receiver's own check, then on its approval the reset into the image.
bool ConfirmAndReset(uint16_t checksum) {
  const ConfirmAnswer answer = AskReceiverToConfirm(checksum);
  switch (answer.verdict) {
    case ConfirmVerdict::kApproved: ResetReceiver(checksum, "Issuing cpu reset command"); return true;
    case ConfirmVerdict::kNoAnswer:
      // A line that went away before the confirm went out has said so.
      if (answer.sent || !PortClosed()) LogPrintf("Update confirm command failed\r\n");
      return false;
    case ConfirmVerdict::kRefused:
      // A refusal can arrive with the success status too; it is logged as a checksum failure, not
      // as an unknown one.
      if (answer.status == kStatusSuccess || answer.status == kStatusChecksumFailure)
        LogPrintf("Update verify checksum failure\r\n");
      else
        LogPrintf("Update verify unknown failure <%02x>\r\n", answer.status);
      return false;
    case ConfirmVerdict::kContradicted:
      // The second answer decides the wording here, as it is the one that contradicted the first.
      if (answer.secondStatus == kStatusChecksumFailure)
        LogPrintf("Update verify checksum failure\r\n");
      else
        LogPrintf("Update verify unknown failure <%02x>\r\n", answer.secondStatus);
      return false;
    case ConfirmVerdict::kCutShort: return false;
  }
  return false;
}

bool EraseWriteAndConfirm() {
  ErasePass();
  if (PortClosed() || !WritePass()) return false;
  const uint16_t checksum = ImageChecksum();
  // The && keeps the order: the receiver is asked to confirm, and so reset, only after the whole
  // read-back matches.
  return WholeImageMatches(g_image, g_readBack, checksum) && ConfirmAndReset(checksum);
}

}  // namespace

uint16_t ImageChecksum() {
  uint16_t sum = 0;
  // Wraps modulo 65536: 300 bytes of ff add up to 76500, which is kept as 10964 (2ad4).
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
  // Gives up here, before the erase pass has touched the flash.
  if (readBack.bytes == nullptr) return false;
  const bool updated = EraseWriteAndConfirm();
  if (!updated) {
    LogPrintf("Firmware Update failed\r\n");
    return false;
  }
  LogPrintf("Updated firmware was sent. Varnok will be reset with new firmware\r\n");
  return true;
}
