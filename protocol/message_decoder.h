// Decoding of the receiver's vendor messages (ID 0x7C): command replies into
// the reply slot; acknowledgements and information records into the log.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

// Vendor message sub-codes.
constexpr uint8_t kSubInfoRecords = 3;
constexpr uint8_t kSubReadChunkReply = 60;
constexpr uint8_t kSubCommandReply = 61;
constexpr uint8_t kSubAck = 80;
constexpr uint8_t kSubNack = 88;

constexpr uint8_t kStatusSuccess = 0x11;
constexpr uint8_t kStatusChecksumFailure = 0xEE;

constexpr std::size_t kReplyBytes = 256;
constexpr uint8_t kReadChunkCountLimit = 140;  // a read-chunk count of this or more is refused
constexpr std::size_t kInfoNameLength = 14;

// The last command reply. Written by the reader thread under `lock`, the code
// last and with release; reset and read by the worker, which takes the lock to
// look at the bytes (a late duplicate reply may land at any moment).
struct ReplySlot {
  std::atomic<int> code{0};    // 0 (no reply since the last send), 60 or 61
  uint8_t count = 0;           // count byte of the last read-chunk reply, accepted or not
  std::array<uint8_t, kReplyBytes> bytes{};
};

// A copy of the slot, taken under its lock.
struct ReplySnapshot {
  int code = 0;
  uint8_t count = 0;
  std::array<uint8_t, kReplyBytes> bytes{};
};

extern ReplySlot g_replySlot;

// Sets the slot's code to 0.
void ResetReplySlot();

// Copies the slot as it stands.
ReplySnapshot ReadReplySlot();

// Waits until the slot's code is non-zero, `accept` (if given) approves the
// reply, and returns true; or returns false when the deadline passes or the
// current port hangs up or is abandoned. A reply that `accept` turns down is
// cleared and the wait goes on. Woken by the reader the moment it publishes a
// reply.
using ReplyFilter = bool (*)(const ReplySnapshot& reply);
bool WaitForReply(std::chrono::steady_clock::time_point deadline, ReplyFilter accept);

// Wakes WaitForReply so it looks again at the current port (it hung up, or
// the run was abandoned).
void WakeReplyWaiter();

// Every completed frame: check sequence tested, vendor messages decoded.
void OnFrame(const uint8_t* frame, std::size_t length);

// A vendor message without its check bytes.
void OnVendorMessage(const uint8_t* message, std::size_t length);

// The 14-character name of an information record type.
const char* InfoRecordName(uint8_t type);
