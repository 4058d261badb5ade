// GDL 90 framing: check sequence, byte stuffing, framing a message and
// de-framing a byte stream. Knows no message IDs: what a frame means is the
// protocol's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr uint8_t kFlagByte = 0x7E;       // opens and closes every frame
constexpr uint8_t kControlEscape = 0x7D;  // next byte is XORed with 0x20
constexpr uint8_t kEscapeXor = 0x20;

constexpr std::size_t kRxBufferSize = 4096;  // unstuffed bytes of one received frame
constexpr std::size_t kMinFrameLength = 3;   // shorter frames are dropped unseen

// The GDL 90 frame check sequence (CRC-16-CCITT, polynomial 0x1021, start 0).
uint16_t Crc16(const uint8_t* bytes, std::size_t length);

// Folds b into crc, then writes b to out, stuffed if needed. Returns 1 or 2.
std::size_t EscapeByte(uint8_t* out, uint8_t b, uint16_t& crc);

// Frames head followed by body as one message (message ID first) into out.
// Returns the frame's length, or 0 if the worst case, every byte stuffed
// (2 * (headLength + bodyLength + 2) + 2 bytes), would not fit out.
std::size_t FrameParts(std::span<uint8_t> out, const uint8_t* head, std::size_t headLength, const uint8_t* body,
                       std::size_t bodyLength);

// Frames a whole message (message ID first); FrameParts without a head.
std::size_t FrameMessage(std::span<uint8_t> out, const uint8_t* message, std::size_t length);

// True when the last two bytes of a de-framed frame are the check sequence of
// the bytes before them (low byte first).
bool FrameCheckSequenceGood(const uint8_t* frame, std::size_t length);

// One de-framer's state. The updater has one for the whole program; the
// simulated receiver keeps its own.
struct Deframer {
  std::array<uint8_t, kRxBufferSize> buffer{};
  std::size_t length = 0;
  bool escape = false;
  bool overflow = false;  // the frame ran past the buffer and will be dropped
};

// Advances d by one byte. Returns the length of the frame that b completed
// (check bytes included, at least 3), whose bytes are d.buffer[0..length) until
// the next call; 0 otherwise.
std::size_t DeframerFeed(Deframer& d, uint8_t b);
