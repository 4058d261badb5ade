// Fuzz target: arbitrary vendor messages straight into OnVendorMessage, in a
// buffer of exactly their size so any read past the message is seen, and the
// same bytes with ID 0x7C and a good check sequence into OnFrame. Checks that
// a reply lands in the slot only when the message really holds it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/frame_codec.h"
#include "log/log.h"
#include "protocol/message_decoder.h"
#include "protocol/messages.h"
#include "protocol/receive_path.h"
#include "protocol/reply_slot.h"

namespace {

void CheckLogText(const char* text, std::size_t length) {
  if (length >= kLogBufferSize || text[length] != '\0') std::abort();
}

// After a reset slot took `message`: a code only for a reply that is whole.
void CheckSlot(const uint8_t* message, std::size_t length) {
  const Reply slot = NewestReply();
  if (slot.code == 0) return;
  if (length < 6) std::abort();
  if (slot.code == kSubCommandReply) {
    if (message[1] != kSubCommandReply || std::memcmp(slot.bytes.data(), message + 2, 4) != 0) std::abort();
    return;
  }
  if (slot.code != kSubReadChunkReply || message[1] != kSubReadChunkReply) std::abort();
  const uint8_t n = message[5];
  if (n != slot.count || n == 0 || n >= kReadChunkCountLimit || length < 6u + n) std::abort();
  if (std::memcmp(slot.bytes.data(), message + 3, 3u + n) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  SetLogSink(CheckLogText);

  std::vector<uint8_t> message(data, data + size);
  ClearReplySlot();
  OnVendorMessage(message.data(), message.size());
  CheckSlot(message.data(), message.size());

  // As a whole frame: ID 0x7C first, check sequence after, nothing to spare.
  const std::size_t length = size > 0 ? size : 1;
  std::vector<uint8_t> frame(length + 2);
  if (size > 0) std::memcpy(frame.data(), data, size);
  frame[0] = kVendorMessageId;
  const uint16_t check = Crc16(frame.data(), length);
  frame[length] = static_cast<uint8_t>(check);
  frame[length + 1] = static_cast<uint8_t>(check >> 8);
  ClearReplySlot();
  OnFrame(frame.data(), frame.size());
  CheckSlot(frame.data(), length);
  return 0;
}
