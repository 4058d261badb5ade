// Decoding of the receiver's vendor messages (ID 0x7C). Runs on the reader
// thread. Nothing read from the device is trusted to fit: every length it
// claims is held against the message, the slot and the dump line.
#include "protocol/message_decoder.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"
#include "protocol/messages.h"
#include "protocol/reply_slot.h"

namespace {

constexpr std::size_t kDumpLineSize = 256;
constexpr std::size_t kMaxDumpBytes = (kDumpLineSize - 1) / 3;  // "%02x " each: 85 bytes
// An acknowledgement is dumped whole: its length byte claims at most 255.
constexpr std::size_t kMaxAckBytes = 255;
constexpr std::size_t kTunerDataBytes = 28;
constexpr std::size_t kBatteryDataBytes = 5;
constexpr uint8_t kTunerRecord = 30;
constexpr uint8_t kSysInfoRecord = 12;

struct NamedRecord {
  uint8_t type;
  const char* name;
};

constexpr NamedRecord kRecordNames[] = {
    {1, "GpsRefreshRate"},  {2, "GpsPowerTime  "},  {3, "Gps TTFF      "},  {4, "GpsColdStart  "},
    {5, "GpsStatus     "},  {6, "Gps ForceHDOP "},  {7, "Gps SatInGDL90"},  {10, "Bt PowerTime  "},
    {12, "SysInfo       "}, {13, "VersionInfo   "}, {14, "LedBrightness "}, {20, "OwnshipInfo   "},
    {30, "TunerInfo     "},
};

int32_t ReadInt32Le(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void OnCommandReply(const uint8_t* message, std::size_t length) {
  if (length < 6) return;  // too short to say what it answers: refused
  PublishCommandReply(message + 2);
}

void OnReadChunkReply(const uint8_t* message, std::size_t length) {
  if (length < 6) return;  // no count byte: refused
  const uint8_t n = message[5];
  // A reply whose data are shorter than its count is refused like a bad
  // count: the slot would otherwise pass off stale bytes as flash contents.
  // Bytes beyond what the slot holds are cut; the count never asks for them.
  const bool usable = n != 0 && n < kReadChunkCountLimit && length >= 6u + n;
  PublishReadChunkReply(n, usable, message + 3, length - 3);
}

// "%02x " for each byte, at most `Bytes` of them (the line's size), then ">".
// Each dump goes out in the same LogPrintf as its header, so text the worker
// logs meanwhile lands before or after the line, never inside it.
template <std::size_t Bytes>
using Dump = char[3 * Bytes + 2];
using DumpText = Dump<kMaxDumpBytes>;
template <std::size_t Bytes>
const char* RenderDump(Dump<Bytes>& line, const uint8_t* bytes, std::size_t count) {
  std::size_t used = 0;
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count && i < Bytes; ++i) {
    line[used++] = kHex[bytes[i] >> 4];
    line[used++] = kHex[bytes[i] & 0xF];
    line[used++] = ' ';
  }
  line[used++] = '>';
  line[used] = '\0';
  return line;
}

void OnAcknowledgement(const uint8_t* message, std::size_t length) {
  const uint8_t k = static_cast<uint8_t>(message[2] - 1);
  Dump<kMaxAckBytes> dump;
  // The dump starts at the length byte itself and is cut at the message's end.
  LogPrintf("Received '%s' len %d <%s\r\n", message[1] == kSubAck ? "Ack" : "Nack", k,
            RenderDump<kMaxAckBytes>(dump, message + 2, std::min<std::size_t>(k, length - 2)));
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
    DumpText dump;
    LogPrintf("Received 'Response' [%s] len %d <%s\r\n", InfoRecordName(type), k,
              RenderDump<kMaxDumpBytes>(dump, data, have));
    if (type == kTunerRecord && have >= kTunerDataBytes) {
      LogPrintf("Tuner Info:\r\n");
      static const char* const kCounters[] = {"\t total messages  %6d\r\n", "\t total Uplink    %6d\r\n",
                                              "\t total Basic     %6d\r\n", "\t total Long      %6d\r\n",
                                              "\t FEC corrected   %6d\r\n", "\t FEC failed      %6d\r\n",
                                              "\t bytes dropped   %6d\r\n"};
      for (std::size_t i = 0; i < 7; ++i) LogPrintf(kCounters[i], ReadInt32Le(data + 4 * i));
    }
    if (type == kSysInfoRecord && have >= kBatteryDataBytes) {
      LogPrintf("Battery %dmV, Charger Capability %dmA, DC %d, CH1 %s, CH2 %s\r\n", data[0] * 256 + data[1],
                data[2] * 100, data[3], (data[4] & 1) ? "busy" : "idle", (data[4] & 2) ? "busy" : "idle");
    }
    offset += static_cast<std::size_t>(k) + 2;
  }
}

}  // namespace

void OnVendorMessage(const uint8_t* message, std::size_t length) {
  const ReceiverRecordsScope records;  // what is logged here is the device's, not the updater's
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
