// Fuzz target: arbitrary byte streams into the receive path as the reader
// thread delivers them (chunks of at most 64 bytes into OnRxBytes), through
// the de-framer, the check sequence and the decoder. Besides memory errors it
// holds the frame count against a plain model of the de-framing rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/frame_codec.h"
#include "link/serial_port.h"
#include "log/log.h"
#include "protocol/message_decoder.h"

namespace {

void CheckLogText(const char* text, std::size_t length) {
  // One piece of log text always fits the log buffer and ends at its length.
  if (length >= kLogBufferSize || text[length] != '\0') std::abort();
}

// Frames of three or more bytes between flags (escape bytes not counted),
// none longer than the receive buffer; the end of the input closes the last.
uint32_t ModelFrameCount(const uint8_t* data, std::size_t size) {
  uint32_t frames = 0;
  std::size_t length = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == kFlagByte) {
      frames += length >= kMinFrameLength && length <= kRxBufferSize;
      length = 0;
    } else if (data[i] != kControlEscape) {
      ++length;
    }
  }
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
  // from an empty de-framer, as the model does.
  const uint8_t flag = kFlagByte;
  OnRxBytes(nullptr, &flag, 1);
  if (g_framesSeen.load() - before != ModelFrameCount(data, size)) std::abort();
  const int code = g_replySlot.code.load();
  if (code != 0 && code != kSubReadChunkReply && code != kSubCommandReply) std::abort();
  ResetReplySlot();
  return 0;
}
