// GDL 90 framing: check sequence, byte stuffing, building and de-framing frames.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

struct SerialChannel;

constexpr uint8_t kFlagByte = 0x7E;       // opens and closes every frame
constexpr uint8_t kControlEscape = 0x7D;  // next byte is XORed with 0x20
constexpr uint8_t kEscapeXor = 0x20;
constexpr uint8_t kHostCommandId = 0x7B;  // message ID of the updater's commands
constexpr uint8_t kVendorMessageId = 0x7C;  // message ID of the receiver's replies

constexpr std::size_t kFrameBufferSize = 510;   // outgoing frame buffer
constexpr std::size_t kRxBufferSize = 4096;     // unstuffed bytes of one received frame
constexpr std::size_t kMinFrameLength = 3;      // shorter frames are dropped unseen

// Frames completed (three or more bytes, good check sequence or not) since it
// was last set to 0. Incremented by the reader thread (release); reset and read
// by the worker.
extern std::atomic<uint32_t> g_framesSeen;

// The GDL 90 frame check sequence (CRC-16-CCITT, polynomial 0x1021, start 0).
uint16_t Crc16(const uint8_t* bytes, std::size_t length);

// Folds b into crc, then writes b to out, stuffed if needed. Returns 1 or 2.
std::size_t EscapeByte(uint8_t* out, uint8_t b, uint16_t& crc);

// Frames a whole message (message ID first) into out, which must hold at least
// 2 * (length + 2) + 2 bytes. Returns the frame's length.
std::size_t FrameMessage(std::span<uint8_t> out, const uint8_t* message, std::size_t length);

// Frames a host command whose body is message[0..length) with message ID 0x7B.
// Returns the frame's length, or 0 if it would not fit out.
std::size_t BuildFrame(std::span<uint8_t> out, const uint8_t* message, std::size_t length);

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

// The program's de-framer: counts every completed frame in g_framesSeen and
// hands it to OnFrame. Runs on the reader thread only.
void DeframeByte(uint8_t b);

// The receive callback of the current port: feeds the bytes to DeframeByte.
void OnRxBytes(SerialChannel* channel, const uint8_t* bytes, std::size_t count);

// Waits until g_framesSeen is non-zero or the deadline passes; returns whether
// a frame was seen. Woken by the reader as soon as it counts a frame. Ends at
// once, with false, when the run is abandoned (g_portAbandoned).
bool WaitForFrame(std::chrono::steady_clock::time_point deadline);

// Wakes WaitForFrame so it looks again at g_portAbandoned.
void WakeFrameWaiter();
