// Test helper: the transcript of a clean run.
#include "support/clean_run.h"

#include <algorithm>
#include <cstdio>

#include "firmware/firmware_image.h"

namespace test {
namespace {

// Builds the text a faultless run should log, using just an image's size and byte sum.
// CleanRunTranscript joins the lookup line, the port lines, the update log and the closing line in
// order, and the overloads without an image pass the embedded one on.
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kChunk = 128;

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

}  // namespace

std::string Dots(std::size_t n) { return std::string(n, '.'); }

uint16_t ImageSum() { return ImageSum({kFirmwareImage, kFirmwareImageSize}); }

uint16_t ImageSum(std::span<const uint8_t> image) {
  uint16_t sum = 0;
  // The cast wraps the sum modulo 65536: 0xFFFF plus 0x02 gives 0x0001.
  for (const uint8_t b : image) sum = static_cast<uint16_t>(sum + b);
  return sum;
}

std::string FoundOn(const std::string& port) {
  return port + " Opened\r\nChecking " + port + "... found a Varnok\r\nVarnok Update working on " + port + "\r\n";
}

std::string CleanUpdateLog() { return CleanUpdateLog({kFirmwareImage, kFirmwareImageSize}); }

std::string CleanUpdateLog(std::span<const uint8_t> image) {
  const std::size_t size = image.size();
  // Rounds up, so a part block counts: 2500 bytes give 3523 / 1024 = 3 blocks. An empty image
  // gives 0 and no block lines.
  const std::size_t blocks = (size + kBlock - 1) / kBlock;
  std::string log = "erase " + Dots(blocks) + "ok\r\n";
  for (std::size_t b = 0; b < blocks; ++b) {
    // The last block may be short: for 2500 bytes it holds 2500 - 2048 = 452, logged as 4 dots
    // twice.
    const std::size_t n = std::min(kBlock, size - b * kBlock);
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    log += "send block " + std::to_string(b + 1) + "/" + std::to_string(blocks) + " " + Dots(chunks) + " " +
           Dots(chunks) + "ok\r\n";
  }
  const std::string sum = Hex4(ImageSum(image));
  log += "Checksum passed for " + std::to_string(size) + " bytes. cs=" + sum + "\r\n";
  log += "returned cs=" + sum + "\r\n";
  log += "Issuing cpu reset command\r\n";
  log += "Updated firmware was sent. Varnok will be reset with new firmware\r\n";
  return log;
}

std::string CleanRunTranscript(const std::string& port) {
  return kLookingUp + FoundOn(port) + CleanUpdateLog() + "Update successful\r\n";
}

}  // namespace test
