// The bytes of a clean run, built with the updater's own framing, and the
// floor they set.
#include "bench/line_floor.h"

#include <algorithm>
#include <cstring>

#include "link/frame_codec.h"
#include "protocol/command_exchange.h"
#include "update/flash_blocks.h"
#include "varnok_settings.h"

namespace bench {

namespace {

std::size_t CommandFrameLength(uint8_t code, const uint8_t* payload, std::size_t length) {
  uint8_t message[kCommandBufferSize] = {code, static_cast<uint8_t>(length + 1), 0};
  std::memcpy(message + 3, payload, length);
  uint8_t frame[kFrameBufferSize];
  return BuildFrame(frame, message, length + 3);
}

std::size_t ReplyFrameLength(std::span<const uint8_t> message) {
  uint8_t frame[2 * (6 + kChunkSize + 2) + 2];
  return FrameMessage(frame, message.data(), message.size());
}

}  // namespace

LineBytes CleanRunBytes(std::span<const uint8_t> image) {
  LineBytes line;
  const int blocks = static_cast<int>((image.size() + kBlockSize - 1) / kBlockSize);
  const auto commandReply = [](uint8_t code, uint8_t hi, uint8_t lo) {
    const uint8_t reply[6] = {kVendorMessageId, 61, code, kStatusSuccess, hi, lo};
    return ReplyFrameLength(reply);
  };
  for (int b = 0; b < blocks; ++b) {
    const uint16_t a = FlashAddress16(b, 0);
    const uint8_t erase[2] = {static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
    line.toReceiver += CommandFrameLength(kCmdEraseBlock, erase, 2);
    line.replies += commandReply(kCmdEraseBlock, 0, 0);
    ++line.erases;
  }
  for (std::size_t offset = 0; offset < image.size(); offset += kChunkSize) {
    const std::size_t k = std::min(kChunkSize, image.size() - offset);
    const int b = static_cast<int>(offset / kBlockSize);
    const uint16_t a = FlashAddress16(b, static_cast<int>(offset % kBlockSize / kChunkSize));
    uint8_t write[3 + kChunkSize] = {static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a),
                                     static_cast<uint8_t>(k)};
    std::memcpy(write + 3, image.data() + offset, k);
    line.toReceiver += CommandFrameLength(kCmdWriteChunk, write, k + 3);
    line.replies += commandReply(kCmdWriteChunk, 0, 0);
    line.toReceiver += CommandFrameLength(kCmdReadChunk, write, 3);
    uint8_t read[6 + kChunkSize] = {kVendorMessageId, 60, write[0], write[1], 0, write[2]};
    std::memcpy(read + 6, image.data() + offset, k);
    line.replies += ReplyFrameLength({read, 6 + k});
    ++line.writes;
  }
  uint16_t sum = 0;
  for (uint8_t b : image) sum = static_cast<uint16_t>(sum + b);
  const uint8_t confirm[7] = {0x01, 0x80, static_cast<uint8_t>(image.size() >> 16),
                              static_cast<uint8_t>(image.size() >> 8), static_cast<uint8_t>(image.size()),
                              static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)};
  uint8_t reset[7];
  std::memcpy(reset, confirm, 7);
  reset[0] = kResetKey[0];
  reset[1] = kResetKey[1];
  line.toReceiver += CommandFrameLength(kCmdConfirm, confirm, 7) + CommandFrameLength(kCmdConfirm, reset, 7);
  line.replies += commandReply(kCmdConfirm, confirm[5], confirm[6]) + commandReply(kCmdConfirm, 0, 0);
  line.commands = line.erases + 2 * line.writes + 2;
  return line;
}


double ByteFloorSeconds(const sim::SimStats& stats, int baud) {
  return static_cast<double>(stats.bytesIn + stats.replyBytesOut) * 10.0 / baud + stats.flashSeconds +
         stats.lineWaitSeconds;
}

}  // namespace bench
