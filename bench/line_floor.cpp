// The bytes of a clean run, built with the updater's own framing, and the
// floor they set.
#include "bench/line_floor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "link/frame_codec.h"
#include "protocol/messages.h"
#include "update/flash_blocks.h"

namespace bench {

namespace {

// Both buffers live on the stack at their full size, and the returned vector copies only the
// framed bytes, so its size is the command's length on the line.
std::vector<uint8_t> CommandFrame(uint8_t code, const uint8_t* payload, std::size_t length) {
  std::array<uint8_t, kCommandBufferSize> message;
  uint8_t frame[kFrameBufferSize];
  const std::size_t framed = FrameCommand(frame, message, code, 0, std::span<const uint8_t>(payload, length));
  return {frame, frame + framed};
}

std::size_t ReplyFrameLength(std::span<const uint8_t> message) {
  // The doubling leaves room for a message in which every byte has to be escaped.
  uint8_t frame[2 * (6 + kChunkSize + 2) + 2];
  return FrameMessage(frame, message.data(), message.size());
}

// Walks a whole update in order: every erase, then each chunk's write and read-back, then confirm
// and reset. Every reply is taken to report success. A null `frames` leaves only the counting.
LineBytes CleanRun(std::span<const uint8_t> image, std::vector<std::vector<uint8_t>>* frames) {
  LineBytes line;
  // Each command's frame length, and with `frames` the frame itself.
  const auto CommandFrameLength = [frames](uint8_t code, const uint8_t* payload, std::size_t length) {
    std::vector<uint8_t> frame = CommandFrame(code, payload, length);
    // Taken before the move below, after which the vector's size can't be relied on.
    const std::size_t size = frame.size();
    if (frames != nullptr) frames->push_back(std::move(frame));
    return size;
  };
  // Rounds up, so one byte beyond a full block adds a second erase, and an empty image has none.
  const int blocks = static_cast<int>((image.size() + kBlockSize - 1) / kBlockSize);
  const auto commandReply = [](uint8_t code, uint8_t hi, uint8_t lo) {
    const uint8_t reply[6] = {kVendorMessageId, 61, code, kStatusSuccess, hi, lo};
    return ReplyFrameLength(reply);
  };
  for (int b = 0; b < blocks; ++b) {
    const auto erase = ErasePayload(FlashAddress16(b, 0));
    line.toReceiver += CommandFrameLength(kCmdEraseBlock, erase.data(), erase.size());
    line.replies += commandReply(kCmdEraseBlock, 0, 0);
    ++line.erases;
  }
  for (std::size_t offset = 0; offset < image.size(); offset += kChunkSize) {
    // The last chunk may be shorter than kChunkSize.
    const std::size_t k = std::min(kChunkSize, image.size() - offset);
    const int b = static_cast<int>(offset / kBlockSize);
    // Evaluated left to right: the remainder within the block, then the chunk's index there.
    const uint16_t a = FlashAddress16(b, static_cast<int>(offset % kBlockSize / kChunkSize));
    std::array<uint8_t, 3 + kMaxChunkBytes> write;
    const std::size_t writeLength = WriteChunkPayload(write, a, image.subspan(offset, k));
    line.toReceiver += CommandFrameLength(kCmdWriteChunk, write.data(), writeLength);
    line.replies += commandReply(kCmdWriteChunk, 0, 0);
    const auto read = ReadChunkPayload(a, static_cast<uint8_t>(k));
    line.toReceiver += CommandFrameLength(kCmdReadChunk, read.data(), read.size());
    uint8_t readReply[6 + kChunkSize] = {kVendorMessageId, 60, read[0], read[1], 0, read[2]};
    // The real image bytes are needed, not just their number, because escaping makes the frame's
    // length depend on its content.
    std::memcpy(readReply + 6, image.data() + offset, k);
    line.replies += ReplyFrameLength({readReply, 6 + k});
    ++line.writes;
  }
  uint16_t sum = 0;
  // The sum wraps at 16 bits: 65535 plus 2 gives 1.
  for (uint8_t b : image) sum = static_cast<uint16_t>(sum + b);
  const ConfirmPayload confirm = MakeConfirmPayload(image.size(), sum);
  const ConfirmPayload reset = MakeResetPayload(image.size(), sum);
  line.toReceiver += CommandFrameLength(kCmdConfirm, confirm.data(), confirm.size());
  line.toReceiver += CommandFrameLength(kCmdConfirm, reset.data(), reset.size());
  // The confirm's reply carries two bytes of its own payload, while the reset's carries zeros.
  line.replies += commandReply(kCmdConfirm, confirm[5], confirm[6]) + commandReply(kCmdConfirm, 0, 0);
  // One command an erase, two a chunk, then confirm and reset: 3 erases and 10 writes make 25.
  line.commands = line.erases + 2 * line.writes + 2;
  return line;
}

}  // namespace

LineBytes CleanRunBytes(std::span<const uint8_t> image) { return CleanRun(image, nullptr); }

std::vector<std::vector<uint8_t>> CleanRunCommandFrames(std::span<const uint8_t> image) {
  std::vector<std::vector<uint8_t>> frames;
  CleanRun(image, &frames);
  return frames;
}

double ByteFloorSeconds(const sim::SimStats& stats, int baud) {
  // At 115200 baud, 11520 bytes take one second.
  return static_cast<double>(stats.bytesIn + stats.replyBytesOut) * 10.0 / baud + stats.flashSeconds +
         stats.lineWaitSeconds;
}

}  // namespace bench
