// GDL 90 framing: check sequence, byte stuffing, framing and de-framing.
#include "link/frame_codec.h"

namespace {

// Entry i is what remains after i, placed in the high byte, is shifted out through eight steps.
// For i = 1, 0x0100 reaches 0x8000 after seven shifts, and the eighth carries the bit out and XORs
// in 0x1021. Bits carried above bit 15 stay in the wider crc until the cast drops them.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x1021 && kCrcTable[2] == 0x2042 && kCrcTable[3] == 0x3063);

std::size_t StuffByte(uint8_t* out, uint8_t b) {
  if (b == kFlagByte || b == kControlEscape) {
    out[0] = kControlEscape;
    out[1] = static_cast<uint8_t>(b ^ kEscapeXor);
    return 2;
  }
  out[0] = b;
  return 1;
}

}  // namespace

std::size_t FrameParts(std::span<uint8_t> out, const uint8_t* head, std::size_t headLength, const uint8_t* body,
                       std::size_t bodyLength) {
  // Checked once for the worst case, so the writes below need no bounds checks: a 1-byte head and
  // 3-byte body need 2 * 6 + 2 = 14 bytes, even if nothing gets stuffed.
  if (out.size() < 2 * (headLength + bodyLength + 2) + 2) return 0;
  uint8_t* p = out.data();
  uint16_t crc = 0;
  *p++ = kFlagByte;
  for (std::size_t i = 0; i < headLength; ++i) p += EscapeByte(p, head[i], crc);
  for (std::size_t i = 0; i < bodyLength; ++i) p += EscapeByte(p, body[i], crc);
  // Both check bytes go through StuffByte, not EscapeByte, which would fold the low byte into crc
  // before the high byte is taken from it.
  p += StuffByte(p, static_cast<uint8_t>(crc & 0xFF));  // low byte first
  p += StuffByte(p, static_cast<uint8_t>(crc >> 8));
  *p++ = kFlagByte;
  return static_cast<std::size_t>(p - out.data());
}

uint16_t Crc16(const uint8_t* bytes, std::size_t length) {
  uint16_t crc = 0;
  for (std::size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>(kCrcTable[crc >> 8] ^ static_cast<uint16_t>(crc << 8) ^ bytes[i]);
  return crc;
}

// The check sequence covers b as it was before stuffing. This step must stay the same as the one
// in Crc16, or the receiving side's check would fail on frames built here.
std::size_t EscapeByte(uint8_t* out, uint8_t b, uint16_t& crc) {
  crc = static_cast<uint16_t>(kCrcTable[crc >> 8] ^ static_cast<uint16_t>(crc << 8) ^ b);
  return StuffByte(out, b);
}

std::size_t FrameMessage(std::span<uint8_t> out, const uint8_t* message, std::size_t length) {
  return FrameParts(out, nullptr, 0, message, length);
}

bool FrameCheckSequenceGood(const uint8_t* frame, std::size_t length) {
  // Without this, length - 2 would wrap round to a huge unsigned value.
  if (length < 2) return false;
  const uint16_t received = static_cast<uint16_t>(frame[length - 2] | frame[length - 1] << 8);
  return Crc16(frame, length - 2) == received;
}

std::size_t DeframerFeed(Deframer& d, uint8_t b) {
  if (b == kFlagByte) {
    // A frame that ran past the buffer is dropped whole: its end is lost, so
    // it could only be a wrong frame.
    const std::size_t length = d.overflow ? 0 : d.length;
    // Only the state is reset; the frame's bytes stay in the buffer for the caller, and the next
    // data byte overwrites them from the start.
    d.length = 0;
    d.escape = false;
    d.overflow = false;
    // Back-to-back flags give length 0 and so no frame, which lets one flag or two stand between
    // frames.
    return length >= kMinFrameLength ? length : 0;
  }
  if (b == kControlEscape) {
    d.escape = true;
    return 0;
  }
  if (d.escape) {
    d.escape = false;
    // Undoes the stuffing: 0x7D 0x5E arrives as 0x5E ^ 0x20 = 0x7E, stored as data and not taken
    // for a flag.
    b ^= kEscapeXor;
  }
  if (d.length == d.buffer.size()) {
    d.overflow = true;
    return 0;
  }
  d.buffer[d.length++] = b;
  return 0;
}
