// The program's receive path: which frames count towards recognising the
// receiver, what is handed on to the decoder, and the wait for a frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "link/frame_codec.h"
#include "protocol/receive_path.h"
#include "support/frames.h"
#include "support/log_capture.h"

namespace {

using test::Bytes;
using test::Frame;
using test::kHeartbeatFrame;

Bytes Concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

void Feed(const Bytes& bytes) { OnRxBytes(nullptr, bytes.data(), bytes.size()); }

// A modem's PPP LCP configure-request: 0x7E-framed and stuffed like GDL 90,
// but closed by PPP's own check sequence.
const Bytes kPppFrame = {0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x21, 0x7D, 0x21, 0x7D, 0x20, 0x7D,
                         0x2E, 0x7D, 0x22, 0x7D, 0x26, 0x7D, 0x20, 0x7D, 0x20, 0x7D, 0x20, 0x7D, 0x20,
                         0x7D, 0x25, 0x7D, 0x26, 0x12, 0x34, 0x56, 0x78, 0x3B, 0x9E, 0x7E};

struct CountCase {
  const char* what;
  Bytes stream;
  uint32_t counted;
};

TEST(ReceivePath, OnlyFramesWithARightCheckSequenceCountTowardsRecognition) {
  Bytes badCheck = kHeartbeatFrame;
  badCheck[8] ^= 0x01;
  const CountCase cases[] = {
      {"the heartbeat", kHeartbeatFrame, 1},
      {"two heartbeats sharing a flag",
       Concat(kHeartbeatFrame, Bytes(kHeartbeatFrame.begin() + 1, kHeartbeatFrame.end())), 2},
      {"a vendor message", Frame({0x7C, 0x07, 0x09, 0x01}), 1},
      {"a wrong check sequence", badCheck, 0},
      {"three bytes closed by a flag", {0x7E, 0x01, 0x02, 0x03, 0x7E}, 0},
      {"no opening flag", {0x01, 0x02, 0x03, 0x7E}, 0},
      {"runs of flags", {0x7E, 0x7E, 0x7E}, 0},
      {"a modem speaking PPP", Concat(kPppFrame, kPppFrame), 0},
      {"noise, then the heartbeat", Concat({0x13, 0x55, 0xC2, 0x01, 0x09}, kHeartbeatFrame), 1},
  };
  test::StartLogCapture();
  for (const CountCase& c : cases) {
    g_framesSeen.store(0);
    Feed(c.stream);
    Feed({0x7E});  // leaves no partial frame for the next case
    EXPECT_EQ(g_framesSeen.load(), c.counted) << c.what;
  }
  const std::string log = test::CapturedLog();
  EXPECT_EQ(log, "Received unknown Varnok command 7 len 9\r\n")
      << "only the vendor message with its right check reaches the decoder";
  test::StopLogCapture();
}

TEST(ReceivePath, AFrameLongerThanTheBufferIsNotCountedAndTheNextOneIs) {
  g_framesSeen.store(0);
  Feed(Bytes(kRxBufferSize + 100, 0x11));
  Feed({0x7E});
  EXPECT_EQ(g_framesSeen.load(), 0u);
  Feed(kHeartbeatFrame);
  EXPECT_EQ(g_framesSeen.load(), 1u);
}

TEST(ReceivePath, RealReceiverCaptureCountsEveryFrameAndLogsNothing) {
  std::ifstream file(VARNOK_TEST_DATA_DIR "/gdl90-capture.bin", std::ios::binary);
  ASSERT_TRUE(file) << "tests/data/gdl90-capture.bin is missing";
  const Bytes capture{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  test::StartLogCapture();
  g_framesSeen.store(0);
  Feed(capture);
  EXPECT_EQ(g_framesSeen.load(), 162u);
  EXPECT_EQ(test::CapturedLog(), "") << "the receiver's ordinary traffic is dropped";
  test::StopLogCapture();
}

TEST(WaitForFrame, ReturnsAtTheFirstFrameOrAtTheDeadline) {
  g_framesSeen.store(0);
  EXPECT_FALSE(WaitForFrame(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));

  // The deadline lies far beyond the frame: a waiter the reader failed to
  // wake would still be asleep long after the frame came.
  auto waiting = std::async(std::launch::async, [] {
    return WaitForFrame(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Bytes bad = kHeartbeatFrame;
  bad[8] ^= 0x01;
  Feed(bad);  // does not count, so does not end the wait
  Feed(kHeartbeatFrame);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the frame did not wake the wait";
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(g_framesSeen.load(), 1u);
}

}  // namespace
