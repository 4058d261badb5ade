// The current port over a pseudo-terminal: opening by number, the open
// failure report, exclusive use, the de-framer that outlives a port, and the
// Linux port table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "link/frame_codec.h"
#include "link/port_names.h"
#include "protocol/current_port.h"
#include "protocol/port_open.h"
#include "protocol/receive_path.h"
#include "support/log_capture.h"
#include "support/pty_peer.h"
#include "update/worker_events.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string g_openFailures;

void CaptureOpenFailure(const PortOpenFailure& failure) { g_openFailures += OpenFailureLine(failure) + "\r\n"; }

class CurrentPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.Ok()) << peer_.Error();
    test::StartLogCapture();
    g_openFailures.clear();
    SetOpenFailureReport(CaptureOpenFailure);
    test::MapPortToPeer(4, peer_);
  }
  void TearDown() override {
    CloseCurrentPort();
    test::ClearPortMap();
    SetOpenFailureReport(nullptr);
    test::StopLogCapture();
  }

  // Waits for the reader thread to log `text`; false if it never does.
  static bool WaitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (test::CapturedLog().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  test::PtyPeer peer_;
};

TEST_F(CurrentPort, OpensByNumberAndReportsNumbersWithoutAUsableDevice) {
  EXPECT_FALSE(OpenCurrentPort(7));  // no device behind it
  EXPECT_EQ(g_currentPort.load(), nullptr);
  EXPECT_EQ(g_openFailures, "COM7 not found or busy\r\n");
  EXPECT_EQ(test::CapturedLog(), "") << "open failures go to their own report, not the log";

  g_framesSeen.store(5);
  ASSERT_TRUE(OpenCurrentPort(4));
  EXPECT_EQ(g_currentPortNumber, 4);
  EXPECT_NE(g_currentPort.load(), nullptr);
  EXPECT_EQ(g_framesSeen.load(), 0u) << "a newly opened port has seen no frames";
  EXPECT_EQ(test::CapturedLog(), "COM4 Opened\r\n");

  // The same device under another number is in use: no second open.
  SerialChannel* first = g_currentPort.load();
  SerialChannel* second = SerialOpen(peer_.DevicePath().c_str(), kLineBaud);
  EXPECT_EQ(second, nullptr);
  SerialClose(second);
  EXPECT_EQ(std::string(SerialLastError()),
            "Opening serial port '" + peer_.DevicePath() + "': Device or resource busy");
  EXPECT_EQ(g_currentPort.load(), first);

  EXPECT_TRUE(CloseCurrentPort());
  EXPECT_EQ(g_currentPort.load(), nullptr);
  EXPECT_FALSE(CloseCurrentPort());
}

TEST_F(CurrentPort, PartialFrameFromThePreviousPortIsContinuedByTheNext) {
  const Bytes message = {0x7C, 0x07, 0x09, 0x01};  // logs a line when decoded whole
  Bytes frame(2 * (message.size() + 2) + 2);
  frame.resize(FrameMessage(frame, message.data(), message.size()));
  // The previous port's reader took the first bytes before that port closed.
  const Bytes head(frame.begin(), frame.begin() + 3);
  const Bytes tail(frame.begin() + 3, frame.end());
  OnRxBytes(nullptr, head.data(), head.size());

  ASSERT_TRUE(OpenCurrentPort(4));
  test::ClearCapturedLog();
  peer_.SendBytes(tail);
  ASSERT_TRUE(WaitForLog("Received unknown Varnok command 7 len 9\r\n")) << test::CapturedLog();
  EXPECT_EQ(g_framesSeen.load(), 1u) << "the joined frame counts on the new port";
}

struct PortNameCase {
  int number;
  const char* device;  // nullptr: the number has no device
};

// Linux names USB CDC devices (the receiver's own port) ttyACM and USB-UART
// bridges ttyUSB: COM0 to COM29 and COM30 to COM59.
TEST(PortNameTable, LinuxPortsAreTheAcmDevicesThenTheUsbOnes) {
  const PortNameCase cases[] = {
      {0, "/dev/ttyACM0"},  {1, "/dev/ttyACM1"},   {29, "/dev/ttyACM29"}, {30, "/dev/ttyUSB0"},
      {31, "/dev/ttyUSB1"}, {59, "/dev/ttyUSB29"}, {60, nullptr},         {61, nullptr},
      {-1, nullptr},        {-30, nullptr},
  };
  for (const PortNameCase& c : cases) {
    char name[64] = "untouched";
    EXPECT_EQ(PlatformPortName(c.number, name, sizeof name), c.device != nullptr) << "COM" << c.number;
    if (c.device != nullptr) {
      EXPECT_STREQ(name, c.device) << "COM" << c.number;
    }
    // With no table of a test's in force, the platform's is the one used.
    char viaPortName[64] = "";
    EXPECT_EQ(PortName(c.number, viaPortName, sizeof viaPortName), c.device != nullptr);
    if (c.device != nullptr) {
      EXPECT_STREQ(viaPortName, c.device);
    }
  }
  // A name cut short by the buffer would name another device: refused.
  char tight[13];  // "/dev/ttyACM0" and its terminator, one short for "/dev/ttyACM10"
  EXPECT_TRUE(PlatformPortName(0, tight, sizeof tight));
  EXPECT_FALSE(PlatformPortName(10, tight, sizeof tight));
}

}  // namespace
