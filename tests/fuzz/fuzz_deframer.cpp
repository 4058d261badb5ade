// Fuzz target: arbitrary byte streams into the receive path as the reader
// thread delivers them (chunks of at most 64 bytes into OnRxBytes), through
// the de-framer, the check sequence and the decoder. Besides memory errors it
// holds the frames, count and contents, against a plain de-framing of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "link/frame_codec.h"
#include "link/serial_port.h"
#include "log/log.h"
#include "protocol/message_decoder.h"
#include "protocol/messages.h"
#include "protocol/receive_path.h"
#include "protocol/reply_slot.h"

namespace {

void CheckLogText(const char* text, std::size_t length) {
  // One piece of log text always fits the log buffer and ends at its length.
  if (length >= kLogBufferSize || text[length] != '\0') std::abort();
}

using Frame = std::vector<uint8_t>;

// The de-framing rule written out plainly: the bytes between two flags, each
// escape dropped and the byte after it XORed with 0x20 (an escape followed by
// an escape arms it again; one before a flag is forgotten); frames of fewer
// than three bytes or longer than the receive buffer are dropped. The end of
// the input closes the last frame.
std::vector<Frame> ReferenceFrames(const uint8_t* data, std::size_t size) {
  std::vector<Frame> frames;
  Frame frame;
  bool escape = false;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == kFlagByte) {
      if (frame.size() >= kMinFrameLength && frame.size() <= kRxBufferSize) frames.push_back(frame);
      frame.clear();
      escape = false;
    } else if (data[i] == kControlEscape) {
      escape = true;
    } else {
      frame.push_back(escape ? static_cast<uint8_t>(data[i] ^ kEscapeXor) : data[i]);
      escape = false;
    }
  }
  return frames;
}

// What DeframerFeed hands on over the same bytes, closed by a flag.
std::vector<Frame> DeframedFrames(const uint8_t* data, std::size_t size) {
  static Deframer d;  // 4 KB: kept off the stack, emptied by the closing flag
  std::vector<Frame> frames;
  for (std::size_t i = 0; i <= size; ++i)
    if (const std::size_t length = DeframerFeed(d, i == size ? kFlagByte : data[i]))
      frames.emplace_back(d.buffer.begin(), d.buffer.begin() + static_cast<std::ptrdiff_t>(length));
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  SetLogSink(CheckLogText);
  const uint32_t before = g_framesSeen.load();
  for (std::size_t at = 0; at < size; at += kReadChunkSize) {
    const std::size_t count = size - at < kReadChunkSize ? size - at : kReadChunkSize;
    OnRxBytes(nullptr, data + at, count);
  }
  // The closing flag ends what the input left open, so every input starts
  // from an empty de-framer, as the reference does.
  const uint8_t flag = kFlagByte;
  OnRxBytes(nullptr, &flag, 1);
  const std::vector<Frame> expected = ReferenceFrames(data, size);
  // Only frames with a right check sequence count.
  std::size_t good = 0;
  for (const Frame& f : expected) good += FrameCheckSequenceGood(f.data(), f.size());
  if (g_framesSeen.load() - before != good) std::abort();
  if (DeframedFrames(data, size) != expected) std::abort();
  const int code = NewestReply().code;
  if (code != 0 && code != kSubReadChunkReply && code != kSubCommandReply) std::abort();
  ClearReplySlot();
  return 0;
}
