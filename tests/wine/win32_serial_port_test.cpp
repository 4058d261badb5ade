// The Windows serial channel: device names, refused opens, and (with a
// simulated receiver behind a COM port) the reader, closing, and commands
// with their replies. scripts/wine-test maps the
// simulated receiver's pseudo-terminal to COM5 and COM12 and names the port
// in VARNOK_TEST_COM.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "link/frame_codec.h"
#include "link/port_names.h"
#include "link/serial_port.h"
#include "protocol/command_exchange.h"
#include "protocol/current_port.h"
#include "protocol/port_open.h"
#include "protocol/receive_path.h"
#include "update/flash_blocks.h"

namespace {

using namespace std::chrono_literals;

TEST(Win32PortNames, ShortNamesUpToNineDeviceNamespaceFromTen) {
  struct Case {
    int number;
    const char* name;
  };
  const Case cases[] = {{0, "COM0:"},         {1, "COM1:"},         {9, "COM9:"},
                        {10, "\\\\.\\COM10"}, {12, "\\\\.\\COM12"}, {59, "\\\\.\\COM59"}};
  for (const Case& c : cases) {
    char name[32];
    ASSERT_TRUE(PlatformPortName(c.number, name, sizeof name)) << c.number;
    EXPECT_STREQ(name, c.name);
  }
  char name[32];
  EXPECT_FALSE(PlatformPortName(-1, name, sizeof name));
  EXPECT_FALSE(PlatformPortName(kPortCount, name, sizeof name));
  char tiny[5];
  EXPECT_FALSE(PlatformPortName(10, tiny, sizeof tiny)) << "a name cut short must not be used";
}

// Every COM name the system lists, in each spelling users type: the table's
// device within the scan's COM0 to COM59, the device namespace beyond it;
// messages name the port as users do.
TEST(Win32PortNames, EveryComNumberInEverySpellingAndNamedAsUsersSayIt) {
  struct Case {
    const char* name;
    int number;            // -1: not a COM name
    const char* device;    // what it opens
    const char* userName;  // how messages name it
  };
  const Case cases[] = {
      {"COM5", 5, "COM5:", "COM5"},
      {"com5:", 5, "COM5:", "COM5"},
      {"\\\\.\\COM5", 5, "COM5:", "COM5"},
      {"COM12", 12, "\\\\.\\COM12", "COM12"},
      {"COM12:", 12, "\\\\.\\COM12", "COM12"},
      {"\\\\.\\com12", 12, "\\\\.\\COM12", "COM12"},
      {"COM59", 59, "\\\\.\\COM59", "COM59"},
      {"COM75", 75, "\\\\.\\COM75", "COM75"},
      {"COM75:", 75, "\\\\.\\COM75", "COM75"},
      {"\\\\.\\COM75", 75, "\\\\.\\COM75", "COM75"},
      {"COM4096", 4096, "\\\\.\\COM4096", "COM4096"},
      {"COM4097", -1, nullptr, "COM4097"},
      {"COM05", -1, nullptr, "COM05"},
      {"COM", -1, nullptr, "COM"},
      {"COM5x", -1, nullptr, "COM5x"},
      {"COM 5", -1, nullptr, "COM 5"},
      {"\\\\.\\COMx", -1, nullptr, "\\\\.\\COMx"},
      {"\\\\.\\pipe\\varnok", -1, nullptr, "\\\\.\\pipe\\varnok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ComNumber(c.name), c.number);
    if (c.number >= 0) {
      char device[32];
      ASSERT_TRUE(ComDevicePath(c.number, device, sizeof device));
      EXPECT_STREQ(device, c.device);
      EXPECT_EQ(PortUserName(device), c.userName) << device;
    }
    EXPECT_EQ(PortUserName(c.name), c.userName);
  }
}

TEST(Win32SerialOpen, MissingPortFailsWithTheSystemsReason) {
  EXPECT_EQ(SerialOpen("\\\\.\\COM58", kLineBaud), nullptr);
  const std::string error = SerialLastError();
  const std::string head = "Opening serial port 'COM58': ";
  ASSERT_EQ(error.rfind(head, 0), 0u) << error;
  EXPECT_GT(error.size(), head.size()) << "no reason given";
  EXPECT_EQ(SerialLastErrorKind(), SerialErrorKind::kNotFound);
  EXPECT_EQ(SerialLastErrorCode(), static_cast<long>(ERROR_FILE_NOT_FOUND));
  EXPECT_STREQ(SerialLastErrorDevice(), "\\\\.\\COM58");
}

// A device that opens but refuses the line settings is released again.
TEST(Win32SerialOpen, FileThatRefusesLineSettingsIsClosedAgain) {
  char directory[MAX_PATH];
  char path[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof directory, directory), 0u);
  ASSERT_NE(GetTempFileNameA(directory, "vnk", 0, path), 0u);
  EXPECT_EQ(SerialOpen(path, kLineBaud), nullptr);
  EXPECT_NE(std::string(SerialLastError()).find(path), std::string::npos);
  EXPECT_EQ(SerialLastErrorKind(), SerialErrorKind::kConfiguration);
  EXPECT_NE(SerialLastErrorCode(), 0);
  const HANDLE again =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the refused open kept the file";
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  DeleteFileA(path);
}

// The tests below need the simulated receiver on a COM port. Each runs with
// the reader as Wine has it (reads of what is queued, which wait for the
// next byte there) and as Windows has it (the waiting reads it switches to
// after its first empty read, which Wine would never make it take).
class Win32SerialLine : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SerialUseWaitingReadsForTesting(GetParam());
    const char* number = std::getenv("VARNOK_TEST_COM");
    if (number == nullptr || *number == '\0')
      GTEST_SKIP() << "set VARNOK_TEST_COM to the number of a COM port with varnok-sim behind "
                      "it (scripts/wine-test does)";
    port_ = std::atoi(number);
    ASSERT_TRUE(PlatformPortName(port_, name_, sizeof name_));
    calls_ = 0;
    bytes_ = 0;
    largest_ = 0;
  }

  void TearDown() override { SerialUseWaitingReadsForTesting(false); }

  static void Count(SerialChannel*, const uint8_t*, std::size_t count) {
    ++calls_;
    bytes_ += count;
    if (count > largest_) largest_ = count;
  }

  // Waits up to `limit` for at least `bytes` received bytes.
  static bool Received(std::size_t bytes, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (bytes_ < bytes && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return bytes_ >= bytes;
  }

  int port_ = 0;
  char name_[32] = "";
  static inline std::atomic<int> calls_{0};
  static inline std::atomic<std::size_t> bytes_{0};
  static inline std::atomic<std::size_t> largest_{0};
};

TEST_P(Win32SerialLine, TrafficReachesTheCallback) {
  SerialChannel* channel = SerialOpen(name_, kLineBaud, Count);
  ASSERT_NE(channel, nullptr) << SerialLastError();
  // The receiver sends its GDL 90 traffic unasked, about 100 bytes a second.
  EXPECT_TRUE(Received(150, 5s)) << bytes_ << " bytes";
  SerialClose(channel);
  EXPECT_LE(largest_.load(), kReadChunkSize);
}

// Wine does not keep a second program off an open COM port (Windows' own
// drivers do), so only the release is tested here.
TEST_P(Win32SerialLine, PortOpensAgainAfterClose) {
  for (int round = 0; round < 3; ++round) {
    SerialChannel* channel = SerialOpen(name_, kLineBaud);
    ASSERT_NE(channel, nullptr) << "round " << round << ": " << SerialLastError();
    SerialClose(channel);
  }
}

TEST_P(Win32SerialLine, NoCallbackAfterClose) {
  SerialChannel* channel = SerialOpen(name_, kLineBaud, Count);
  ASSERT_NE(channel, nullptr) << SerialLastError();
  ASSERT_TRUE(Received(1, 5s));
  SerialClose(channel);
  const int calls = calls_;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls_.load(), calls);
}

// On a line that sends nothing the reader may sleep in a read that no
// time-out ends (Wine's reads of what is queued wait for the next byte): the
// close must end it by cancelling it. scripts/wine-test runs this against a
// receiver with no unasked traffic and says so in VARNOK_TEST_SILENT.
TEST_P(Win32SerialLine, CloseEndsTheReadOnASilentLine) {
  if (std::getenv("VARNOK_TEST_SILENT") == nullptr)
    GTEST_SKIP() << "needs a receiver that sends nothing unasked (varnok-sim --no-traffic) and "
                    "VARNOK_TEST_SILENT=1 (scripts/wine-test does)";
  for (int round = 0; round < 3; ++round) {
    SerialChannel* channel = SerialOpen(name_, kLineBaud, Count);
    ASSERT_NE(channel, nullptr) << "round " << round << ": " << SerialLastError();
    std::this_thread::sleep_for(300ms);  // the reader is in its read by now
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      SerialClose(channel);
      closed = true;
    });
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!closed && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    if (!closed) {
      closer.detach();  // still stuck in the close: the process ends with it
      FAIL() << "round " << round << ": the close did not end the reader's read";
    }
    closer.join();
  }
  EXPECT_EQ(calls_.load(), 0) << "a silent line delivered bytes";
}

// The current port under the platform's own name for the number: commands go
// out with overlapped writes, and read-chunk replies (about 140 bytes, sent at once)
// come back through the reader in pieces of at most 64 bytes to the decoder.
TEST_P(Win32SerialLine, CurrentPortCarriesCommandsAndRepliesInChunks) {
  ASSERT_TRUE(OpenCurrentPort(port_));
  ASSERT_TRUE(CloseCurrentPort());
  // The same port as OpenCurrentPort opens it, with the reader's chunks
  // counted on their way to the receive path.
  SerialChannel* channel = SerialOpen(
      name_, kLineBaud,
      [](SerialChannel* c, const uint8_t* bytes, std::size_t count) {
        Count(c, bytes, count);
        OnRxBytes(c, bytes, count);
      },
      WakeReplyWaiter);
  ASSERT_NE(channel, nullptr) << SerialLastError();
  BeginExchange();
  g_currentPort.store(channel);
  EXPECT_TRUE(EraseBlock(0));
  for (int chunk = 0; chunk < 8; ++chunk) {
    const auto payload = ReadChunkPayload(FlashAddress16(0, chunk), static_cast<uint8_t>(kChunkSize));
    const std::optional<Reply> reply = SendCommandWait(kCmdReadChunk, payload.data(), payload.size());
    ASSERT_TRUE(reply) << "chunk " << chunk;
    EXPECT_EQ(reply->code, kSubReadChunkReply);
    EXPECT_EQ(reply->count, kChunkSize);
  }
  EXPECT_TRUE(CloseCurrentPort());
  EXPECT_FALSE(CloseCurrentPort());
  EXPECT_LE(largest_.load(), kReadChunkSize);
  EXPECT_EQ(largest_.load(), kReadChunkSize) << "no read was ever full: were replies cut up?";
}

INSTANTIATE_TEST_SUITE_P(ReadModes, Win32SerialLine, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "WaitingReads" : "ReadsOfWhatIsQueued");
});

}  // namespace
