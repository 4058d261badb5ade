// Malformed input from the receiver, one table: each message is cut short or
// refused as the decoder says, and afterwards the log and the reply slot hold
// exactly what they should. Every case goes in twice: straight into the
// decoder in a buffer of its exact size (so a sanitizer build sees any read
// past it), and framed through the de-framer as the reader thread feeds it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "link/frame_codec.h"
#include "log/log.h"
#include "protocol/message_decoder.h"
#include "protocol/messages.h"
#include "protocol/receive_path.h"
#include "protocol/reply_slot.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::mutex g_logLock;
std::string g_log;

void CaptureLog(const char* text, std::size_t length) {
  std::lock_guard<std::mutex> hold(g_logLock);
  g_log.append(text, length);
}

Bytes Counting(std::size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

Bytes Join(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::string Dump(const Bytes& bytes, std::size_t from, std::size_t count) {
  std::string text;
  char hex[4];
  for (std::size_t i = from; i < from + count; ++i) {
    std::snprintf(hex, sizeof hex, "%02x ", bytes[i]);
    text += hex;
  }
  return text;
}

// The slot before every case: a reply that fills it, a read-chunk reply of
// count 7, and last a command reply, the newest.
constexpr uint8_t kBaselineCount = 7;
const Bytes kBaselineFill = Join({0x7C, 60, 0x11, 0x80, 0x00, 139}, Counting(kReplyBytes - 3, 0x60));
const Bytes kBaselineRead = Join({0x7C, 60, 0x11, 0x80, 0x00, kBaselineCount}, Counting(7, 0xA0));
const Bytes kBaselineReply = {0x7C, 61, 0x3C, 0x11, 0xAB, 0xCD};

std::array<uint8_t, kReplyBytes> BaselineBytes() {
  std::array<uint8_t, kReplyBytes> bytes{};
  for (std::size_t i = 2; i < kBaselineReply.size(); ++i) bytes[i - 2] = kBaselineReply[i];
  return bytes;
}

struct BadInput {
  std::string name;
  Bytes message;  // the vendor message, without check bytes
  std::string log;
  int code = 0;                   // the newest reply's code afterwards; 0: still the baseline's
  int count = kBaselineCount;     // the slot's count afterwards
  bool bytesFromMessage = false;  // the slot holds the message from byte 3, cut at the slot's end
};

std::vector<BadInput> Cases() {
  const Bytes long101 = Join({0x7C, 3, 101, 1}, Counting(100));
  const Bytes ack100 = Join({0x7C, 80, 101}, Counting(99, 0x10));
  const Bytes ack300 = Join({0x7C, 88, 0}, Counting(300, 0x20));
  const Bytes readCount140 = Join({0x7C, 60, 0x11, 0x80, 0, 140}, Counting(140));
  const Bytes readPastSlot = Join({0x7C, 60, 0x11, 0x80, 0, 139}, Counting(300, 0x40));
  return {
      // Information records.
      {"RecordClaimsMoreThanTheMessageHolds",
       {0x7C, 3, 0x10, 5, 1, 2, 3},
       "Received 'Response' [GpsStatus     ] len 15 <01 02 03 >\r\n"},
      {"RecordLengthByteZeroClaims255",
       {0x7C, 3, 0, 13, 0x31, 0x32},
       "Received 'Response' [VersionInfo   ] len 255 <31 32 >\r\n"},
      {"RecordOfNoDataBytes", {0x7C, 3, 1, 14}, "Received 'Response' [LedBrightness ] len 0 <>\r\n"},
      {"RecordOfMoreThan85DataBytesIsCutAtTheDumpLine", long101,
       "Received 'Response' [GpsRefreshRate] len 100 <" + Dump(long101, 4, 85) + ">\r\n"},
      {"TunerRecordTooShortForItsCounters", Join({0x7C, 3, 11, 30}, Counting(10)),
       "Received 'Response' [TunerInfo     ] len 10 <00 01 02 03 04 05 06 07 08 09 >\r\n"},
      {"TunerRecordCutShortByTheMessage", Join({0x7C, 3, 29, 30}, Counting(27)),
       "Received 'Response' [TunerInfo     ] len 28 <" + Dump(Counting(27), 0, 27) + ">\r\n"},
      {"BatteryRecordTooShortForItsFields",
       {0x7C, 3, 5, 12, 0x0E, 0x10, 5, 1},
       "Received 'Response' [SysInfo       ] len 4 <0e 10 05 01 >\r\n"},
      {"RecordCutAfterItsLengthByte",
       {0x7C, 3, 6, 12, 0x0E, 0x10, 5, 1, 3, 4},
       "Received 'Response' [SysInfo       ] len 5 <0e 10 05 01 03 >\r\n"
       "Battery 3600mV, Charger Capability 500mA, DC 1, CH1 busy, CH2 busy\r\n"
       "Received 'Response' [unknown       ] len 3 <>\r\n"},
      // Acknowledgements: the dump starts at the length byte.
      {"AckClaimsMoreThanTheMessageHolds", {0x7C, 80, 9, 0x41}, "Received 'Ack' len 8 <09 41 >\r\n"},
      {"NackLengthByteZeroClaims255", {0x7C, 88, 0}, "Received 'Nack' len 255 <00 >\r\n"},
      {"AckOfMoreThan85BytesIsDumpedWhole", ack100, "Received 'Ack' len 100 <" + Dump(ack100, 2, 100) + ">\r\n"},
      {"NackClaiming255IsDumpedWholeAndNoFurther", ack300,
       "Received 'Nack' len 255 <" + Dump(ack300, 2, 255) + ">\r\n"},
      // Replies: refused unless whole, and never past the slot.
      {"CommandReplyShorterThanSixBytes", {0x7C, 61, 0x3F, 0x11, 0xAB}, ""},
      {"ReadChunkReplyWithoutItsCountByte", {0x7C, 60, 0x11, 0x80}, ""},
      {"ReadChunkCountZero", {0x7C, 60, 0x11, 0x80, 0, 0}, "", 0, 0},
      {"ReadChunkCount140", readCount140, "", 0, 140},
      {"ReadChunkReplyShorterThanItsCount", Join({0x7C, 60, 0x11, 0x80, 0, 10}, Counting(5)), "", 0, 10},
      {"ReadChunkReplyLongerThanTheSlot", readPastSlot, "", 60, 139, true},
      // Too short to mean anything, and a sub-code nobody knows.
      {"VendorMessageOfTwoBytes", {0x7C, 61}, ""},
      {"UnknownSubCode", {0x7C, 7, 5}, "Received unknown Varnok command 7 len 5\r\n"},
  };
}

void PrintTo(const BadInput& input, std::ostream* out) { *out << input.name; }

class BadInputTable : public ::testing::TestWithParam<BadInput> {
 protected:
  void SetUp() override {
    SetLogSink(CaptureLog);
    OnVendorMessage(kBaselineFill.data(), kBaselineFill.size());
    OnVendorMessage(kBaselineRead.data(), kBaselineRead.size());
    OnVendorMessage(kBaselineReply.data(), kBaselineReply.size());
    ClearLog();
  }
  void TearDown() override { SetLogSink(nullptr); }

  static void ClearLog() {
    std::lock_guard<std::mutex> hold(g_logLock);
    g_log.clear();
  }
  static std::string Log() {
    std::lock_guard<std::mutex> hold(g_logLock);
    return g_log;
  }

  void ExpectLogAndSlot(const char* path) {
    const BadInput& c = GetParam();
    EXPECT_EQ(Log(), c.log) << path;
    const Reply slot = NewestReply();
    EXPECT_EQ(slot.code, c.code == 0 ? kSubCommandReply : c.code) << path;
    EXPECT_EQ(slot.count, c.count) << path;
    std::array<uint8_t, kReplyBytes> expected =
        c.bytesFromMessage ? std::array<uint8_t, kReplyBytes>{} : BaselineBytes();
    if (c.bytesFromMessage)
      for (std::size_t i = 0; i < kReplyBytes && 3 + i < c.message.size(); ++i) expected[i] = c.message[3 + i];
    EXPECT_EQ(slot.bytes, expected) << path;
  }
};

TEST_P(BadInputTable, IsCutShortOrRefused) {
  const BadInput& c = GetParam();
  const Bytes exact = c.message;  // a heap block of exactly the message's size
  OnVendorMessage(exact.data(), exact.size());
  ExpectLogAndSlot("straight into the decoder");

  SetUp();
  Bytes frame(2 * (c.message.size() + 2) + 2);
  frame.resize(FrameMessage(frame, c.message.data(), c.message.size()));
  const uint32_t framesBefore = g_framesSeen.load();
  for (const uint8_t b : frame) DeframeByte(b);
  EXPECT_EQ(g_framesSeen.load(), framesBefore + 1);
  ExpectLogAndSlot("framed through the de-framer");
}

INSTANTIATE_TEST_SUITE_P(Receiver, BadInputTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// A frame may hold 4 KB; one that runs past it is dropped whole, uncounted,
// and the frame after it decodes as if nothing had happened.
struct LongFrame {
  std::size_t messageLength;  // unknown sub-code 7, padded to this length
  bool kept;
};

void PrintTo(const LongFrame& frame, std::ostream* out) { *out << frame.messageLength << " bytes"; }

class FrameLength : public ::testing::TestWithParam<LongFrame> {};

TEST_P(FrameLength, UpToTheReceiveBufferIsKeptBeyondItDropped) {
  SetLogSink(CaptureLog);
  {
    std::lock_guard<std::mutex> hold(g_logLock);
    g_log.clear();
  }
  Bytes message = Join({0x7C, 7, 9}, Bytes(GetParam().messageLength - 3, 0x55));
  Bytes stream(2 * (message.size() + 2) + 2);
  stream.resize(FrameMessage(stream, message.data(), message.size()));
  const Bytes ack = {0x7C, 80, 3, 0x41, 0x00};
  Bytes ackFrame(32);
  ackFrame.resize(FrameMessage(ackFrame, ack.data(), ack.size()));
  stream.insert(stream.end(), ackFrame.begin() + 1, ackFrame.end());  // shares the flag

  const uint32_t framesBefore = g_framesSeen.load();
  for (const uint8_t b : stream) DeframeByte(b);
  const bool kept = GetParam().kept;
  EXPECT_EQ(g_framesSeen.load(), framesBefore + (kept ? 2 : 1));
  std::lock_guard<std::mutex> hold(g_logLock);
  EXPECT_EQ(g_log, std::string(kept ? "Received unknown Varnok command 7 len 9\r\n" : "") +
                       "Received 'Ack' len 2 <03 41 >\r\n");
  SetLogSink(nullptr);
}

// With its two check bytes a frame of kRxBufferSize - 2 message bytes just fits.
INSTANTIATE_TEST_SUITE_P(Deframer, FrameLength,
                         ::testing::Values(LongFrame{kRxBufferSize - 2, true}, LongFrame{kRxBufferSize - 1, false},
                                           LongFrame{3 * kRxBufferSize, false}));

}  // namespace
