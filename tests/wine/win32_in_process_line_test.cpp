// The serial channel's line inside the process, as the simulated receiver on
// Windows uses it: opened by its name through SerialOpen like a port, its
// bytes handed to the callback in chunks of at most 64, a pulled cable told
// as a hang-up, and one host end at a time.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "link/in_process_line.h"
#include "link/serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_lock;
std::vector<uint8_t> g_received;
std::vector<std::size_t> g_chunks;
std::atomic<int> g_hangUps{0};

void OnBytes(SerialChannel*, const uint8_t* bytes, std::size_t count) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_received.insert(g_received.end(), bytes, bytes + count);
  g_chunks.push_back(count);
}

void OnHangUp() { ++g_hangUps; }

bool WaitFor(auto condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    Sleep(10);
  }
  return condition();
}

class InProcessLine : public ::testing::Test {
 protected:
  void SetUp() override {
    g_received.clear();
    g_chunks.clear();
    g_hangUps = 0;
  }
  void TearDown() override { InProcessLinePullOut(); }
};

TEST_F(InProcessLine, NoReceiverIsNoDevice) {
  EXPECT_EQ(SerialOpen(kInProcessLineName, kLineBaud, OnBytes), nullptr);
  EXPECT_EQ(SerialLastErrorKind(), SerialErrorKind::kNotFound);
}

// Both ways through, the receiver's bytes in chunks of at most 64; a second
// open while the first is open finds the line busy; closed, it opens again.
TEST_F(InProcessLine, CarriesBothWaysOneHostAtATime) {
  InProcessLinePlugIn();
  SerialChannel* channel = SerialOpen(kInProcessLineName, kLineBaud, OnBytes, OnHangUp);
  ASSERT_NE(channel, nullptr) << SerialLastError();
  EXPECT_EQ(SerialOpen(kInProcessLineName, kLineBaud, OnBytes), nullptr);
  EXPECT_EQ(SerialLastErrorKind(), SerialErrorKind::kBusy);

  std::vector<uint8_t> burst(100);
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i * 7);
  InProcessLineSend(burst.data(), burst.size());
  ASSERT_TRUE(WaitFor([] {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_received.size() == 100;
  }));
  {
    std::lock_guard<std::mutex> hold(g_lock);
    EXPECT_EQ(g_received, burst);
    EXPECT_GE(g_chunks.size(), 2u);
    for (const std::size_t chunk : g_chunks) EXPECT_LE(chunk, kReadChunkSize);
  }

  const uint8_t command[] = {0x7E, 0x7B, 0x01, 0x7E};
  EXPECT_TRUE(SerialWrite(channel, command, sizeof command));
  uint8_t taken[16] = {};
  EXPECT_EQ(InProcessLineReceive(taken, sizeof taken, Clock::now() + std::chrono::seconds(5)), sizeof command);
  EXPECT_EQ(std::vector<uint8_t>(taken, taken + sizeof command), std::vector<uint8_t>(command, command + 4));
  EXPECT_FALSE(SerialHungUp(channel));

  SerialClose(channel);
  InProcessLineSend(burst.data(), 10);  // no host: dropped
  channel = SerialOpen(kInProcessLineName, kLineBaud, OnBytes, OnHangUp);
  ASSERT_NE(channel, nullptr) << SerialLastError();
  SerialClose(channel);
  std::lock_guard<std::mutex> hold(g_lock);
  EXPECT_EQ(g_received.size(), 100u);
}

// The receiver pulls the cable: the host is told once and sees the hang-up;
// its writes go nowhere.
TEST_F(InProcessLine, PulledCableIsAHangUp) {
  InProcessLinePlugIn();
  SerialChannel* channel = SerialOpen(kInProcessLineName, kLineBaud, OnBytes, OnHangUp);
  ASSERT_NE(channel, nullptr) << SerialLastError();
  InProcessLinePullOut();
  EXPECT_TRUE(WaitFor([] { return g_hangUps.load() == 1; }));
  EXPECT_TRUE(SerialHungUp(channel));
  const uint8_t byte = 0x7E;
  SerialWrite(channel, &byte, 1);
  uint8_t taken = 0;
  EXPECT_EQ(InProcessLineReceive(&taken, 1, Clock::now() + std::chrono::milliseconds(50)), 0u);
  SerialClose(channel);
  EXPECT_EQ(g_hangUps.load(), 1);
}

// A receiver waiting for the host is woken without bytes (the suite's time
// limit catches a wake that does not come).
TEST_F(InProcessLine, AWakeEndsTheReceiversWait) {
  std::thread waker([] {
    Sleep(50);
    InProcessLineWake();
  });
  uint8_t taken = 0;
  EXPECT_EQ(InProcessLineReceive(&taken, 1, Clock::now() + std::chrono::hours(1)), 0u);
  waker.join();
}

}  // namespace
