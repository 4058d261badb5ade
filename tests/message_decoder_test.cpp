// The receiver's vendor messages: what each kind writes to the log, what lands
// in the reply slot, and that malformed input stays inside its bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "link/frame_codec.h"
#include "log/log.h"
#include "protocol/message_decoder.h"
#include "protocol/messages.h"
#include "protocol/receive_path.h"
#include "protocol/reply_slot.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Decoder : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again to get back to an empty log and a slot with code 0
  // and count 0.
  void SetUp() override {
    test::StartLogCapture();
    ClearReplySlot();
  }
  void TearDown() override { test::StopLogCapture(); }

  // Goes past the frame layer, so these messages carry no check bytes.
  static void Decode(const Bytes& message) { OnVendorMessage(message.data(), message.size()); }

  // The message with its check bytes, as the de-framer hands it on.
  static Bytes WithCheck(const Bytes& message) {
    // The check sequence covers the message from its ID on and follows it low byte first. There
    // are no flags or escapes, so the result goes to OnFrame and not to the de-framer.
    Bytes frame = message;
    const uint16_t check = Crc16(message.data(), message.size());
    frame.push_back(static_cast<uint8_t>(check));
    frame.push_back(static_cast<uint8_t>(check >> 8));
    return frame;
  }
};

// Matches the decoder's dump format: two lowercase digits and a space for every byte, the last
// included, so 0x2C becomes "2c ".
std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) text += {kDigits[b >> 4], kDigits[b & 0xF], ' '};
  return text;
}

// Values wrap after 255, so byte 256 of a longer sequence is 0 again.
Bytes Sequence(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

Bytes Concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct LogCase {
  const char* what;
  Bytes message;  // without check bytes
  std::string log;
};

// The order matters: LinesStayWholeWhileTheWorkerLogsBesideThem picks the battery, tuner and
// acknowledgement cases by their index, 0, 2 and 7. New cases belong after those.
std::vector<LogCase> LogCases() {
  // Seven signed 32-bit counters, low byte first: 2C 01 00 00 is 300, 70 11 01 00 is 70000 and D6
  // FF FF FF is -42. The negative ones show that the log prints them as signed.
  const Bytes tunerData = {0x01, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x70, 0x11,
                           0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0xE2, 0x01, 0x00, 0xD6, 0xFF, 0xFF, 0xFF};
  // One hundred data bytes need a length byte of 0x65, 101, since the type byte is counted too.
  // The log still says "len 100" although the dump stops after 85.
  const Bytes wide = Sequence(100);
  // A record's length byte counts its type byte, so 6 means five data bytes and is logged as "len
  // 5", while 0 wraps to 255. The battery voltage is high byte first, unlike the tuner counters:
  // 0E 10 is 3600. In its last byte, 3 shows both channels busy and 2 only CH2.
  return {
      {"battery record",
       {0x7C, 0x03, 0x06, 0x0C, 0x0E, 0x10, 0x05, 0x01, 0x03},
       "Received 'Response' [SysInfo       ] len 5 <0e 10 05 01 03 >\r\n"
       "Battery 3600mV, Charger Capability 500mA, DC 1, CH1 busy, CH2 busy\r\n"},
      {"battery record, channels apart",
       {0x7C, 0x03, 0x06, 0x0C, 0x01, 0x02, 0x00, 0x00, 0x02},
       "Received 'Response' [SysInfo       ] len 5 <01 02 00 00 02 >\r\n"
       "Battery 258mV, Charger Capability 0mA, DC 0, CH1 idle, CH2 busy\r\n"},
      {"tuner record", Concat({0x7C, 0x03, 0x1D, 0x1E}, tunerData),
       "Received 'Response' [TunerInfo     ] len 28 <" + Hex(tunerData) +
           ">\r\n"
           "Tuner Info:\r\n"
           "\t total messages       1\r\n"
           "\t total Uplink       300\r\n"
           "\t total Basic         -1\r\n"
           "\t total Long       70000\r\n"
           "\t FEC corrected        0\r\n"
           "\t FEC failed      123456\r\n"
           "\t bytes dropped      -42\r\n"},
      {"length byte of 1", {0x7C, 0x03, 0x01, 0x05}, "Received 'Response' [GpsStatus     ] len 0 <>\r\n"},
      {"type 0", {0x7C, 0x03, 0x02, 0x00, 0xAA}, "Received 'Response' [unknown       ] len 1 <aa >\r\n"},
      {"type 8", {0x7C, 0x03, 0x02, 0x08, 0xBB}, "Received 'Response' [unknown       ] len 1 <bb >\r\n"},
      {"several records",
       {0x7C, 0x03, 0x02, 0x01, 0x0A, 0x03, 0x0D, 0x01, 0x06, 0x01, 0x0E},
       "Received 'Response' [GpsRefreshRate] len 1 <0a >\r\n"
       "Received 'Response' [VersionInfo   ] len 2 <01 06 >\r\n"
       "Received 'Response' [LedBrightness ] len 0 <>\r\n"},
      {"ack", {0x7C, 0x50, 0x03, 0x01, 0x3C}, "Received 'Ack' len 2 <03 01 >\r\n"},
      {"nack", {0x7C, 0x58, 0x03, 0x02, 0x3E}, "Received 'Nack' len 2 <03 02 >\r\n"},
      {"ack with a length byte of 1", {0x7C, 0x50, 0x01, 0xAA}, "Received 'Ack' len 0 <>\r\n"},
      {"unknown sub-code", {0x7C, 0x07, 0x09, 0x01}, "Received unknown Varnok command 7 len 9\r\n"},
      {"sub-code 0", {0x7C, 0x00, 0x00}, "Received unknown Varnok command 0 len 0\r\n"},
      {"command reply", {0x7C, 0x3D, 0x40, 0x11, 0x00, 0x00}, ""},
      {"read-chunk reply", {0x7C, 0x3C, 0x00, 0x00, 0x00, 0x01, 0x55}, ""},

      // Malformed: cut at the message's end, never read past it.
      {"record claiming more than the message holds",
       {0x7C, 0x03, 0x00, 0x0C, 0x01, 0x02},
       "Received 'Response' [SysInfo       ] len 255 <01 02 >\r\n"},
      {"record cut after its length byte",
       {0x7C, 0x03, 0x02, 0x01, 0x0A, 0x05},
       "Received 'Response' [GpsRefreshRate] len 1 <0a >\r\n"
       "Received 'Response' [unknown       ] len 4 <>\r\n"},
      {"tuner record short of 28 data bytes",
       {0x7C, 0x03, 0x05, 0x1E, 0x01, 0x02, 0x03, 0x04},
       "Received 'Response' [TunerInfo     ] len 4 <01 02 03 04 >\r\n"},
      {"battery record short of 5 data bytes",
       {0x7C, 0x03, 0x05, 0x0C, 0x0E, 0x10, 0x05, 0x01},
       "Received 'Response' [SysInfo       ] len 4 <0e 10 05 01 >\r\n"},
      {"record of 100 data bytes: the dump line holds 85", Concat({0x7C, 0x03, 0x65, 0x0D}, wide),
       "Received 'Response' [VersionInfo   ] len 100 <" + Hex(Bytes(wide.begin(), wide.begin() + 85)) + ">\r\n"},
      {"ack claiming more than the message holds", {0x7C, 0x50, 0x00}, "Received 'Ack' len 255 <00 >\r\n"},
      {"records message without a record byte", {0x7C, 0x03}, ""},
      {"ack without a length byte", {0x7C, 0x50}, ""},
  };
}

TEST_F(Decoder, LogLinesOfEachKindOfMessage) {
  for (const LogCase& c : LogCases()) {
    // Without this the log of the case before would still be in the capture and the comparison
    // would fail.
    test::ClearCapturedLog();
    // A copy of exactly the message's size, so that a read past it is caught
    // by the sanitizers.
    const Bytes message = c.message;
    Decode(message);
    EXPECT_EQ(test::CapturedLog(), c.log) << c.what;
  }
}

// Each call the decoder makes to the log, as the sink received it.
std::mutex g_piecesLock;
// One entry per sink call, so the boundaries between calls, which a joined log would hide, can be
// checked.
std::vector<std::string> g_pieces;
void KeepPiece(const char* text, std::size_t length) {
  std::lock_guard<std::mutex> hold(g_piecesLock);
  g_pieces.emplace_back(text, length);
}

TEST_F(Decoder, EachLineGoesToTheLogInOneCall) {
  // Text the worker logs between two calls would otherwise land inside a line.
  SetLogSink(KeepPiece);
  // KeepPiece has replaced the capture that SetUp installed, so the text is in g_pieces and
  // CapturedLog would not show it.
  for (const LogCase& c : LogCases()) {
    g_pieces.clear();
    Decode(c.message);
    std::string joined;
    for (const std::string& piece : g_pieces) {
      EXPECT_TRUE(piece.ends_with("\r\n")) << c.what << ": " << piece;
      // The first line end must also be the last two characters, which rules out two lines in one
      // call. The tuner case therefore has to arrive as nine pieces.
      EXPECT_EQ(piece.find("\r\n"), piece.size() - 2) << c.what << ": one line a call, " << piece;
      joined += piece;
    }
    // The checks in the loop pass when nothing was logged at all; comparing the joined text
    // catches missing lines and a wrong order.
    EXPECT_EQ(joined, c.log) << c.what;
  }
  SetLogSink(nullptr);
}

// A sink slowed on purpose widens every gap between two calls.
std::mutex g_slowLock;
std::string g_slowLog;
void SlowSink(const char* text, std::size_t length) {
  // The sleep comes before the lock, so this sink does not make one thread wait while the other
  // sleeps.
  std::this_thread::sleep_for(std::chrono::microseconds(30));
  std::lock_guard<std::mutex> hold(g_slowLock);
  g_slowLog.append(text, length);
}

TEST_F(Decoder, LinesStayWholeWhileTheWorkerLogsBesideThem) {
  const std::vector<LogCase> cases = LogCases();
  const LogCase& tuner = cases[2];
  const LogCase& battery = cases[0];
  const LogCase& ack = cases[7];
  g_slowLog.clear();
  SetLogSink(SlowSink);
  constexpr int kRounds = 200;
  std::thread worker([] {
    // The worker builds its progress line from three calls, as a stand-alone piece of text each
    // time. Decoder lines may fall between those pieces, but no piece may fall inside a decoder
    // line.
    for (int i = 0; i < kRounds; ++i) {
      LogPrintf("send block %d/58 ", i % 58 + 1);
      LogPrintf(".");
      LogPrintf("ok\r\n");
    }
  });
  for (int i = 0; i < kRounds; ++i)
    for (const LogCase* c : {&tuner, &battery, &ack}) Decode(c->message);
  // After the join nothing logs any more, so g_slowLog can be read below without its lock.
  worker.join();
  SetLogSink(nullptr);
  const std::string log = g_slowLog;
  for (const LogCase* c : {&tuner, &battery, &ack}) {
    // Cuts the expected text into its lines, each with its line end; end + 2 steps over the "\r\n"
    // to the next line. The lines are searched for one by one because worker text may stand
    // between two lines of the same message.
    for (std::size_t from = 0, end; from < c->log.size(); from = end + 2) {
      end = c->log.find("\r\n", from);
      const std::string line = c->log.substr(from, end + 2 - from);
      std::size_t found = 0;
      for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
      // The lines of the three messages all differ, so each must be found once per round, 200
      // times. A torn line would not match and would lower the count.
      EXPECT_EQ(found, static_cast<std::size_t>(kRounds)) << "whole: " << line;
    }
  }
}

TEST_F(Decoder, InfoRecordsAndAcknowledgementsLeaveTheReplySlotAlone) {
  Decode({0x7C, 0x03, 0x06, 0x0C, 0x0E, 0x10, 0x05, 0x01, 0x03});
  Decode({0x7C, 0x50, 0x03, 0x01, 0x3C});
  Decode({0x7C, 0x58, 0x03, 0x01, 0x3C});
  Decode({0x7C, 0x07, 0x09, 0x01});
  // SetUp left the code at 0, so a message of these kinds that wrote a code would show here.
  EXPECT_EQ(NewestReply().code, 0);
}

TEST_F(Decoder, CommandReplyFillsTheSlotThenSetsItsCode) {
  Decode({0x7C, 0x3D, 0x3F, 0x11, 0xAB, 0xCD});
  const Reply reply = NewestReply();
  EXPECT_EQ(reply.code, kSubCommandReply);
  // The slot takes a command reply from message byte 2 on, leaving out the ID and the sub-code.
  EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.begin() + 4), (Bytes{0x3F, 0x11, 0xAB, 0xCD}));
}

// Read-chunk replies after a command reply already in the slot: an accepted
// one replaces it, a refused one leaves it and records only its count.
struct ReadChunkCase {
  // count is what the message claims in byte 5, dataBytes what really follows it; the cases set
  // them apart on purpose.
  uint8_t count;
  std::size_t dataBytes;
  bool accepted;
};

TEST_F(Decoder, ReadChunkReplyIsAcceptedOnlyWithACountFrom1To139AndItsData) {
  // 139 is the largest count accepted and 140 the first refused. Surplus data does no harm, as 128
  // with 200 bytes shows, but one byte too few, 10 with 9, refuses the reply.
  const ReadChunkCase cases[] = {
      {139, 139, true},  {1, 1, true},  {128, 128, true}, {128, 200, true}, {140, 140, false},
      {255, 255, false}, {0, 0, false}, {0, 20, false},   {10, 9, false},  // data shorter than the count would pass off stale bytes
  };
  for (const ReadChunkCase& c : cases) {
    SetUp();
    // Puts a known reply in the slot first, so that a refusal can be told from an acceptance by
    // code and bytes.
    Decode({0x7C, 0x3D, 0x3F, 0x11, 0xAB, 0xCD});
    const Bytes data = Sequence(c.dataBytes);
    const Bytes message = Concat({0x7C, 0x3C, 0xA1, 0xA2, 0xA3, c.count}, data);
    Decode(message);
    const Reply reply = NewestReply();
    SCOPED_TRACE(testing::Message() << "count " << int(c.count) << ", " << c.dataBytes << " bytes");
    // Checked for both outcomes, because the count is recorded even when the reply is refused. It
    // says nothing about the bytes unless the code is that of a read-chunk reply.
    EXPECT_EQ(reply.count, c.count);
    if (c.accepted) {
      EXPECT_EQ(reply.code, kSubReadChunkReply);
      // A read-chunk reply is stored from message byte 3 on, one later than a command reply, so
      // 0xA1 from byte 2 is missing and the count itself sits at bytes[2].
      EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.begin() + 3), (Bytes{0xA2, 0xA3, c.count}));
      EXPECT_EQ(Bytes(reply.bytes.begin() + 3, reply.bytes.begin() + 3 + c.count),
                Bytes(data.begin(), data.begin() + c.count))
          << "flash data start at bytes[3]";
    } else {
      EXPECT_EQ(reply.code, kSubCommandReply);
      EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.begin() + 4), (Bytes{0x3F, 0x11, 0xAB, 0xCD}));
    }
    EXPECT_EQ(test::CapturedLog(), "");
  }
}

TEST_F(Decoder, ReadChunkReplyLongerThanTheSlotIsCutAtTheSlotsEnd) {
  const Bytes data = Sequence(297);  // 303-byte message: 300 bytes from byte 3 on
  const Bytes message = Concat({0x7C, 0x3C, 0xA1, 0xA2, 0xA3, 139}, data);
  Decode(message);
  const Reply reply = NewestReply();
  EXPECT_EQ(reply.code, kSubReadChunkReply);
  EXPECT_EQ(reply.count, 139);
  // The slot holds 256 bytes, message bytes 3 to 258; the last 44 of the 300 are dropped. The
  // counted data is not touched by the cut, since 3 + 139 is 142.
  EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.end()), Bytes(message.begin() + 3, message.begin() + 259));
}

TEST_F(Decoder, RepliesTooShortToReadAreRefusedWhole) {
  Decode({0x7C, 0x3D, 0x3F, 0x11, 0xAB, 0xCD});
  Decode(Concat({0x7C, 0x3C, 0x00, 0x00, 0x00, 77}, Sequence(10)));  // refused: only its count stays
  Decode({0x7C, 0x3D, 0x40, 0x11, 0x12});                            // command reply without its last check byte
  Decode({0x7C, 0x3C, 0x00, 0x00, 0x00});                            // read-chunk reply without its count
  const Reply reply = NewestReply();
  EXPECT_EQ(reply.code, kSubCommandReply);
  // The 77 comes from the refused read-chunk reply. It must outlast the two shorter messages,
  // which shows that they are turned away before the count is written.
  EXPECT_EQ(reply.count, 77);
  EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.begin() + 4), (Bytes{0x3F, 0x11, 0xAB, 0xCD}));
  EXPECT_EQ(test::CapturedLog(), "");
}

TEST_F(Decoder, FrameWithAWrongCheckSequenceChangesNothing) {
  const Bytes messages[] = {
      {0x7C, 0x3D, 0x40, 0x11, 0x00, 0x00},
      Concat({0x7C, 0x3C, 0x00, 0x00, 0x00, 0x04}, {1, 2, 3, 4}),
      {0x7C, 0x03, 0x06, 0x0C, 0x0E, 0x10, 0x05, 0x01, 0x03},
      {0x7C, 0x50, 0x03, 0x01, 0x3C},
  };
  for (const Bytes& message : messages) {
    // One reset per message, not per frame: both damaged frames meet the same empty slot and log,
    // and so does the intact frame after them.
    SetUp();
    for (std::size_t flip : {0u, 1u}) {  // each check byte in turn
      Bytes frame = WithCheck(message);
      // Flip 0 changes the last byte, the high half of the check sequence, and flip 1 the low
      // half, so a comparison of one half alone would be noticed.
      frame[frame.size() - 1 - flip] ^= 0x01;
      OnFrame(frame.data(), frame.size());
    }
    EXPECT_EQ(NewestReply().code, 0) << Hex(message);
    EXPECT_EQ(NewestReply().count, 0) << Hex(message);
    EXPECT_EQ(test::CapturedLog(), "") << Hex(message);

    const Bytes frame = WithCheck(message);
    OnFrame(frame.data(), frame.size());
    // The counter-check: without it a message that has no effect anyway would pass the test.
    // Replies show in the slot's code, the record and the acknowledgement in the log.
    const bool changed = NewestReply().code != 0 || !test::CapturedLog().empty();
    EXPECT_TRUE(changed) << "the same message with its right check is decoded: " << Hex(message);
  }
}

TEST_F(Decoder, OnlyMessageId0x7CIsDecoded) {
  // A heartbeat, and a command reply laid out under other message IDs.
  const Bytes others[] = {
      {0x00, 0x81, 0x41, 0xDB, 0xD0, 0x08, 0x02},
      {0x7B, 0x3D, 0x40, 0x11, 0x00, 0x00},
      {0x0A, 0x3D, 0x40, 0x11, 0x00, 0x00},
  };
  for (const Bytes& message : others) {
    // The check bytes are right, so the message ID is the one reason left for these frames to be
    // ignored.
    const Bytes frame = WithCheck(message);
    OnFrame(frame.data(), frame.size());
  }
  EXPECT_EQ(NewestReply().code, 0);
  EXPECT_EQ(test::CapturedLog(), "");
}

TEST(InfoRecordName, EveryNameIsFourteenCharacters) {
  // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and the loop would
  // not end.
  for (unsigned type = 0; type < 256; ++type)
    EXPECT_EQ(std::string(InfoRecordName(static_cast<uint8_t>(type))).size(), kInfoNameLength) << type;
  EXPECT_STREQ(InfoRecordName(7), "Gps SatInGDL90");
  // Shorter names are padded with spaces, here seven after seven letters, which keeps the text
  // after the name aligned in the log.
  EXPECT_STREQ(InfoRecordName(11), "unknown       ");
}

}  // namespace
