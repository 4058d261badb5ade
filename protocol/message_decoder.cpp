// Decoding of the receiver's vendor messages (ID 0x7C). Runs on the reader
// thread. Nothing read from the device is trusted to fit: every length it
// claims is held against the message, the slot and the dump line.
#include "protocol/message_decoder.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "link/current_port.h"
#include "link/frame_codec.h"
#include "log/log.h"

ReplySlot g_replySlot;

namespace {

// Guards the slot's count and bytes, and lets the worker sleep until the
// reader publishes a reply.
std::mutex g_replyLock;
std::condition_variable g_replyArrived;

constexpr std::size_t kDumpLineSize = 256;
constexpr std::size_t kMaxDumpBytes = (kDumpLineSize - 1) / 3;  // "%02x " each: 85 bytes
constexpr std::size_t kTunerDataBytes = 28;
constexpr std::size_t kBatteryDataBytes = 5;
constexpr uint8_t kTunerRecord = 30;
constexpr uint8_t kSysInfoRecord = 12;

struct NamedRecord {
  uint8_t type;
  const char* name;
};

constexpr NamedRecord kRecordNames[] = {
    {1, "GpsRefreshRate"}, {2, "GpsPowerTime  "}, {3, "Gps TTFF      "}, {4, "GpsColdStart  "},
    {5, "GpsStatus     "}, {6, "Gps ForceHDOP "}, {7, "Gps SatInGDL90"}, {10, "Bt PowerTime  "},
    {12, "SysInfo       "}, {13, "VersionInfo   "}, {14, "LedBrightness "}, {20, "OwnshipInfo   "},
    {30, "TunerInfo     "},
};

int32_t ReadInt32Le(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Sets the code and lets go of the lock before waking the worker, which would
// otherwise wake only to wait for the lock.
void Publish(std::unique_lock<std::mutex>& hold, int code) {
  g_replySlot.code.store(code, std::memory_order_release);
  hold.unlock();
  g_replyArrived.notify_all();
}

void OnCommandReply(const uint8_t* message, std::size_t length) {
  if (length < 6) return;  // too short to say what it answers: refused
  std::unique_lock<std::mutex> hold(g_replyLock);
  std::memcpy(g_replySlot.bytes.data(), message + 2, 4);
  Publish(hold, kSubCommandReply);
}

void OnReadChunkReply(const uint8_t* message, std::size_t length) {
  if (length < 6) return;  // no count byte: refused
  const uint8_t n = message[5];
  std::unique_lock<std::mutex> hold(g_replyLock);
  g_replySlot.count = n;
  // A reply whose data are shorter than its count is refused like a bad
  // count: the slot would otherwise pass off stale bytes as flash contents.
  if (n == 0 || n >= kReadChunkCountLimit || length < 6u + n) return;
  // Bytes beyond what the slot holds are cut; the count never asks for them.
  const std::size_t copy = std::min(length - 3, kReplyBytes);
  std::memcpy(g_replySlot.bytes.data(), message + 3, copy);
  Publish(hold, kSubReadChunkReply);
}

// Logs the bytes as "%02x " each, at most 85 of them (the dump line's size).
void LogDump(const uint8_t* bytes, std::size_t count) {
  char line[kDumpLineSize];
  std::size_t used = 0;
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count && i < kMaxDumpBytes; ++i) {
    line[used++] = kHex[bytes[i] >> 4];
    line[used++] = kHex[bytes[i] & 0xF];
    line[used++] = ' ';
  }
  line[used] = '\0';
  LogPrintf("%s>\r\n", line);
}

void OnAcknowledgement(const uint8_t* message, std::size_t length) {
  const uint8_t k = static_cast<uint8_t>(message[2] - 1);
  LogPrintf("Received '%s' len %d <", message[1] == kSubAck ? "Ack" : "Nack", k);
  // The dump starts at the length byte itself and is cut at the message's end.
  LogDump(message + 2, std::min<std::size_t>(k, length - 2));
}

void OnInfoRecords(const uint8_t* message, std::size_t length) {
  std::size_t offset = 2;
  while (offset < length) {
    const uint8_t* record = message + offset;
    const uint8_t type = offset + 1 < length ? record[1] : 0;
    const uint8_t k = static_cast<uint8_t>(record[0] - 1);
    // A record that claims more than the message holds is cut at its end.
    const std::size_t present = offset + 2 <= length ? length - offset - 2 : 0;
    const std::size_t have = std::min<std::size_t>(k, present);
    const uint8_t* data = record + 2;
    LogPrintf("Received 'Response' [%s] len %d <", InfoRecordName(type), k);
    LogDump(data, have);
    if (type == kTunerRecord && have >= kTunerDataBytes) {
      LogPrintf("Tuner Info:\r\n");
      static const char* const kCounters[] = {
          "\t total messages  %6d\r\n", "\t total Uplink    %6d\r\n", "\t total Basic     %6d\r\n",
          "\t total Long      %6d\r\n", "\t FEC corrected   %6d\r\n", "\t FEC failed      %6d\r\n",
          "\t bytes dropped   %6d\r\n"};
      for (std::size_t i = 0; i < 7; ++i) LogPrintf(kCounters[i], ReadInt32Le(data + 4 * i));
    }
    if (type == kSysInfoRecord && have >= kBatteryDataBytes) {
      LogPrintf("Battery %dmV, Charger Capability %dmA, DC %d, CH1 %s, CH2 %s\r\n",
                data[0] * 256 + data[1], data[2] * 100, data[3], (data[4] & 1) ? "busy" : "idle",
                (data[4] & 2) ? "busy" : "idle");
    }
    offset += static_cast<std::size_t>(k) + 2;
  }
}

}  // namespace

void ResetReplySlot() {
  std::lock_guard<std::mutex> hold(g_replyLock);
  g_replySlot.code.store(0, std::memory_order_release);
}

ReplySnapshot ReadReplySlot() {
  std::lock_guard<std::mutex> hold(g_replyLock);
  ReplySnapshot copy;
  copy.code = g_replySlot.code.load(std::memory_order_acquire);
  copy.count = g_replySlot.count;
  copy.bytes = g_replySlot.bytes;
  return copy;
}

bool WaitForReply(std::chrono::steady_clock::time_point deadline, ReplyFilter accept) {
  std::unique_lock<std::mutex> hold(g_replyLock);
  for (;;) {
    bool hungUp = false;
    const bool woke = g_replyArrived.wait_until(hold, deadline, [&hungUp] {
      hungUp = SerialHungUp(g_currentPort.load(std::memory_order_acquire)) ||
               g_portAbandoned.load(std::memory_order_acquire);
      return hungUp || g_replySlot.code.load(std::memory_order_acquire) != 0;
    });
    if (!woke || hungUp) return false;
    if (accept == nullptr) return true;
    ReplySnapshot reply;
    reply.code = g_replySlot.code.load(std::memory_order_acquire);
    reply.count = g_replySlot.count;
    reply.bytes = g_replySlot.bytes;
    if (accept(reply)) return true;
    g_replySlot.code.store(0, std::memory_order_release);  // not the reply awaited
  }
}

void WakeReplyWaiter() {
  std::lock_guard<std::mutex> hold(g_replyLock);  // no wake-up lost between test and wait
  g_replyArrived.notify_all();
}

void OnFrame(const uint8_t* frame, std::size_t length) {
  if (length < kMinFrameLength) return;
  const uint16_t received = static_cast<uint16_t>(frame[length - 2] | frame[length - 1] << 8);
  if (Crc16(frame, length - 2) != received) return;
  if (frame[0] == kVendorMessageId) OnVendorMessage(frame, length - 2);
}

void OnVendorMessage(const uint8_t* message, std::size_t length) {
  // Every layout below starts with a sub-code and a byte after it; anything
  // shorter says nothing and is dropped.
  if (length < 3) return;
  switch (message[1]) {
    case kSubCommandReply: OnCommandReply(message, length); break;
    case kSubReadChunkReply: OnReadChunkReply(message, length); break;
    case kSubAck:
    case kSubNack: OnAcknowledgement(message, length); break;
    case kSubInfoRecords: OnInfoRecords(message, length); break;
    default: LogPrintf("Received unknown Varnok command %d len %d\r\n", message[1], message[2]);
  }
}

const char* InfoRecordName(uint8_t type) {
  for (const NamedRecord& entry : kRecordNames)
    if (entry.type == type) return entry.name;
  return "unknown       ";
}
