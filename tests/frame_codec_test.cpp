// GDL 90 framing: the check sequence against the public heartbeat example,
// byte stuffing, and the de-framer's edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "link/frame_codec.h"
#include "support/frames.h"
#include "support/log_capture.h"

namespace {

using test::Bytes;
using test::Frame;
using test::kHeartbeatFrame;

// Every frame DeframerFeed completes over the bytes, check bytes included.
std::vector<Bytes> Deframe(Deframer& d, const Bytes& bytes) {
  std::vector<Bytes> frames;
  for (uint8_t b : bytes)
    if (const std::size_t length = DeframerFeed(d, b))
      frames.emplace_back(d.buffer.begin(), d.buffer.begin() + length);
  return frames;
}

// The heartbeat example of the GDL 90 interface specification.
const Bytes kHeartbeat = {0x00, 0x81, 0x41, 0xDB, 0xD0, 0x08, 0x02};

TEST(CheckSequence, MatchesTheGdl90HeartbeatExample) {
  EXPECT_EQ(Crc16(kHeartbeat.data(), kHeartbeat.size()), 0x8BB3);
  EXPECT_EQ(Frame(kHeartbeat), kHeartbeatFrame) << "check sequence goes out low byte first";
}

TEST(CheckSequence, EscapeByteFoldsTheUnstuffedByteIntoTheRunningCheck) {
  uint16_t crc = 0;
  uint8_t out[2];
  std::size_t written = 0;
  for (uint8_t b : kHeartbeat) written += EscapeByte(out, b, crc);
  EXPECT_EQ(crc, 0x8BB3);
  EXPECT_EQ(written, kHeartbeat.size());

  crc = 0;
  EXPECT_EQ(EscapeByte(out, kFlagByte, crc), 2u);
  EXPECT_EQ(out[0], 0x7D);
  EXPECT_EQ(out[1], 0x5E);
  const uint8_t flag = kFlagByte;
  EXPECT_EQ(crc, Crc16(&flag, 1)) << "the check covers 0x7E, not its stuffed form";
}

// Messages whose body or check-sequence bytes are 0x7E or 0x7D.
struct StuffingCase {
  const char* what;
  Bytes message;
  Bytes frame;
};

const StuffingCase kStuffingCases[] = {
    {"body bytes", {0x7C, 0x7E, 0x7D}, {0x7E, 0x7C, 0x7D, 0x5E, 0x7D, 0x5D, 0x66, 0xC1, 0x7E}},
    {"check low byte 7E", {0x7C, 0x07, 0x65}, {0x7E, 0x7C, 0x07, 0x65, 0x7D, 0x5E, 0xB8, 0x7E}},
    {"check low byte 7D", {0x7C, 0x07, 0x66}, {0x7E, 0x7C, 0x07, 0x66, 0x7D, 0x5D, 0xB8, 0x7E}},
    {"check high byte 7E", {0x7C, 0xC1, 0x00}, {0x7E, 0x7C, 0xC1, 0x00, 0x1B, 0x7D, 0x5E, 0x7E}},
    {"check high byte 7D", {0x7C, 0xC2, 0x00}, {0x7E, 0x7C, 0xC2, 0x00, 0x1B, 0x7D, 0x5D, 0x7E}},
    {"both check bytes", {0x7C, 0xC1, 0x65}, {0x7E, 0x7C, 0xC1, 0x65, 0x7D, 0x5E, 0x7D, 0x5E, 0x7E}},
};

TEST(Stuffing, FlagAndEscapeBytesAreStuffedWhereverTheyAppear) {
  for (const StuffingCase& c : kStuffingCases) {
    EXPECT_EQ(Frame(c.message), c.frame) << c.what;
    Deframer d;
    const std::vector<Bytes> frames = Deframe(d, c.frame);
    ASSERT_EQ(frames.size(), 1u) << c.what;
    EXPECT_EQ(Bytes(frames[0].begin(), frames[0].end() - 2), c.message) << c.what;
  }
}

TEST(Stuffing, EveryByteValueSurvivesFramingAndDeframing) {
  Deframer d;
  for (unsigned v = 0; v < 256; ++v) {
    const Bytes message = {0x7C, static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v)};
    const Bytes frame = Frame(message);
    // No flag inside the frame: the receiver would cut it there.
    EXPECT_EQ(std::count(frame.begin() + 1, frame.end() - 1, kFlagByte), 0) << v;
    const std::vector<Bytes> frames = Deframe(d, frame);
    ASSERT_EQ(frames.size(), 1u) << v;
    const uint16_t check = static_cast<uint16_t>(frames[0][3] | frames[0][4] << 8);
    EXPECT_EQ(Bytes(frames[0].begin(), frames[0].begin() + 3), message) << v;
    EXPECT_EQ(check, Crc16(message.data(), message.size())) << v;
  }
}

// Byte streams and what the de-framer makes of them.
struct DeframeCase {
  const char* what;
  Bytes stream;
  std::vector<Bytes> frames;  // handed on, check bytes included
};

const DeframeCase kDeframeCases[] = {
    {"runs of flags", {0x7E, 0x7E, 0x7E}, {}},
    {"two bytes", {0x7E, 0x01, 0x02, 0x7E}, {}},
    {"three bytes", {0x7E, 0x01, 0x02, 0x03, 0x7E}, {{0x01, 0x02, 0x03}}},
    {"flag ends one frame and opens the next",
     {0x7E, 0x01, 0x02, 0x03, 0x7E, 0x04, 0x05, 0x06, 0x07, 0x7E},
     {{0x01, 0x02, 0x03}, {0x04, 0x05, 0x06, 0x07}}},
    {"no opening flag", {0x01, 0x02, 0x03, 0x7E}, {{0x01, 0x02, 0x03}}},
    {"escape", {0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7D, 0x20, 0x7E}, {{0x7E, 0x7D, 0x00}}},
    // A second escape only arms the escape again: the byte after it is the
    // one unstuffed, and no 0x7D is stored.
    {"escape after an escape", {0x7E, 0x01, 0x7D, 0x7D, 0x5E, 0x02, 0x7E}, {{0x01, 0x7E, 0x02}}},
    // The flag ends the frame and the escape with it; 0x5E after it is plain.
    {"escape before a flag is forgotten",
     {0x7E, 0x01, 0x02, 0x7D, 0x7E, 0x5E, 0x02, 0x03, 0x7E},
     {{0x5E, 0x02, 0x03}}},
};

TEST(Deframer, EdgeCasesOfTheByteStream) {
  for (const DeframeCase& c : kDeframeCases) {
    Deframer d;
    EXPECT_EQ(Deframe(d, c.stream), c.frames) << c.what;
  }
}

// A frame longer than the receive buffer, with a guard after the de-framer to
// catch a write past it.
struct GuardedDeframer {
  Deframer d;
  std::array<uint8_t, 64> guard;
};

struct OverlongCase {
  std::size_t bodyBytes;
  bool handedOn;
};

TEST(Deframer, FrameLongerThanTheBufferIsDroppedWithoutWritingPastIt) {
  const OverlongCase cases[] = {{kRxBufferSize, true}, {kRxBufferSize + 1, false}, {10000, false}};
  for (const OverlongCase& c : cases) {
    GuardedDeframer g;
    g.guard.fill(0xA5);
    Bytes stream = {0x7E};
    for (std::size_t i = 0; i < c.bodyBytes; ++i) stream.push_back(static_cast<uint8_t>(i % 0x70));
    stream.push_back(0x7E);
    const std::vector<Bytes> frames = Deframe(g.d, stream);
    EXPECT_EQ(frames.size(), c.handedOn ? 1u : 0u) << c.bodyBytes;
    if (c.handedOn) {
      EXPECT_EQ(frames[0].size(), c.bodyBytes);
    }
    EXPECT_TRUE(std::all_of(g.guard.begin(), g.guard.end(), [](uint8_t b) { return b == 0xA5; })) << c.bodyBytes;
    // The next frame comes through whole.
    EXPECT_EQ(Deframe(g.d, kHeartbeatFrame).size(), 1u) << c.bodyBytes;
  }
}

TEST(Deframer, RealReceiverCaptureYields162FramesAllWithGoodChecks) {
  std::ifstream file(VARNOK_TEST_DATA_DIR "/gdl90-capture.bin", std::ios::binary);
  ASSERT_TRUE(file) << "tests/data/gdl90-capture.bin is missing";
  const Bytes capture{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  Deframer d;
  int good = 0;
  const std::vector<Bytes> frames = Deframe(d, capture);
  for (const Bytes& f : frames) {
    const uint16_t check = static_cast<uint16_t>(f[f.size() - 2] | f[f.size() - 1] << 8);
    good += Crc16(f.data(), f.size() - 2) == check;
  }
  EXPECT_EQ(frames.size(), 162u);
  EXPECT_EQ(good, 162);
}

}  // namespace
