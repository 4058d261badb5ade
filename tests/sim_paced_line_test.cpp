// The simulated receiver's line model and the statistics the benchmark's
// floor is made of, with the test playing the host by hand on its
// pseudo-terminal: replies never come sooner than the line could carry them,
// every host gap and byte is counted, and the traffic switches on and off.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "link/frame_codec.h"
#include "protocol/command_exchange.h"
#include "protocol/messages.h"
#include "sim/sim_receiver.h"
#include "update/flash_blocks.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The host's end of the line, raw.
class HostEnd {
 public:
  explicit HostEnd(const std::string& device) : fd_(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    termios tio{};
    if (fd_ >= 0 && tcgetattr(fd_, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(fd_, TCSANOW, &tio);
    }
  }
  ~HostEnd() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  // Frames and writes a command; returns the frame's length.
  std::size_t SendCommand(uint8_t code, const uint8_t* payload, std::size_t length) {
    std::array<uint8_t, kCommandBufferSize> message;
    uint8_t frame[kFrameBufferSize];
    const std::size_t n = FrameCommand(frame, message, code, 0, std::span<const uint8_t>(payload, length));
    EXPECT_EQ(write(fd_, frame, n), static_cast<ssize_t>(n));
    return n;
  }

  // The message ID of the next whole frame, or -1 if none completes in time.
  // Counts every byte read.
  int NextFrame(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      for (; next_ < got_; ++next_) {
        if (DeframerFeed(deframer_, buffer_[next_]) != 0) {
          ++next_;
          return deframer_.buffer[0];
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) return -1;
      pollfd port{fd_, POLLIN, 0};
      if (poll(&port, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      const ssize_t n = read(fd_, buffer_, sizeof buffer_);
      got_ = n > 0 ? static_cast<std::size_t>(n) : 0;
      next_ = 0;
      bytesRead += got_;
    }
  }

  std::size_t bytesRead = 0;

 private:
  int fd_;
  uint8_t buffer_[512];
  std::size_t got_ = 0, next_ = 0;
  Deframer deframer_;
};

// The simulated receiver's reply to a write chunk, framed.
std::size_t WriteReplyFrameLength() {
  const uint8_t reply[6] = {kVendorMessageId, 61, kCmdWriteChunk, 0x11, 0, 0};
  uint8_t frame[2 * (sizeof reply + 2) + 2];
  return FrameMessage(frame, reply, sizeof reply);
}

class SimLine : public ::testing::TestWithParam<int> {};

// Write chunks one after another, each sent a pause after the last reply.
TEST_P(SimLine, RepliesNeverBeatTheLineAndEveryGapAndByteIsCounted) {
  const int baud = GetParam();
  sim::SimOptions options;
  options.baud = baud;
  options.traffic = false;
  options.writeMicros = 1000;
  sim::SimReceiver receiver(options);
  ASSERT_TRUE(receiver.Start());
  HostEnd host(receiver.DevicePath());
  ASSERT_TRUE(host.Ok());

  constexpr int kCommands = 6;
  constexpr auto kPause = 3ms;
  const double byteTime = baud > 0 ? 10.0 / baud : 0;
  const std::size_t replyFrame = WriteReplyFrameLength();
  std::size_t sent = 0;
  const Clock::time_point start = Clock::now();
  for (int c = 0; c < kCommands; ++c) {
    if (c > 0) std::this_thread::sleep_for(kPause);
    const uint16_t address = FlashAddress16(0, c);
    uint8_t payload[3 + kChunkSize] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                                       kChunkSize};
    for (std::size_t i = 0; i < kChunkSize; ++i) payload[3 + i] = static_cast<uint8_t>(i * 3 + c);
    const Clock::time_point written = Clock::now();
    const std::size_t frame = host.SendCommand(kCmdWriteChunk, payload, sizeof payload);
    sent += frame;
    ASSERT_EQ(host.NextFrame(5s), kVendorMessageId) << "command " << c;
    // The command's bytes, the modelled write, then the reply's bytes.
    const double least = static_cast<double>(frame + replyFrame) * byteTime + 0.001;
    EXPECT_GE(Seconds(Clock::now() - written), least) << "command " << c;
  }
  const double elapsed = Seconds(Clock::now() - start);

  // The receiver counts what it writes before the host can take it.
  const sim::SimStats stats = receiver.Stats();
  EXPECT_EQ(stats.commands, static_cast<uint64_t>(kCommands));
  EXPECT_EQ(stats.bytesIn, sent);
  EXPECT_EQ(stats.replyBytesOut, kCommands * replyFrame);
  EXPECT_EQ(stats.bytesOut, host.bytesRead);
  EXPECT_NEAR(stats.flashSeconds, kCommands * 0.001, 1e-9);
  // One gap before each command but the first, each at least the pause.
  EXPECT_EQ(stats.hostGaps, static_cast<uint64_t>(kCommands - 1));
  EXPECT_GE(stats.hostGapSeconds, (kCommands - 1) * std::chrono::duration<double>(kPause).count());
  EXPECT_LT(stats.hostGapSeconds, elapsed);
  EXPECT_EQ(stats.lineWaitSeconds, 0) << "no traffic to wait behind";
  EXPECT_GE(stats.lateSeconds, 0);
}

INSTANTIATE_TEST_SUITE_P(Baud, SimLine, ::testing::Values(0, 115200), [](const ::testing::TestParamInfo<int>& p) {
  return p.param == 0 ? std::string("Unpaced") : "Paced" + std::to_string(p.param);
});

TEST(SimTraffic, StartsAtOnceWhenSwitchedOnAndStopsWhenSwitchedOff) {
  sim::SimOptions options;
  options.baud = 115200;
  options.traffic = false;
  sim::SimReceiver receiver(options);
  ASSERT_TRUE(receiver.Start());
  HostEnd host(receiver.DevicePath());
  ASSERT_TRUE(host.Ok());

  EXPECT_EQ(host.NextFrame(300ms), -1) << "nothing is sent unasked while the traffic is off";
  EXPECT_EQ(receiver.Stats().firstFrameSent, Clock::time_point{});

  const Clock::time_point on = Clock::now();
  receiver.SetTraffic(true);
  EXPECT_EQ(host.NextFrame(2s), 0x00) << "the first second's heartbeat comes at once";
  const Clock::time_point firstFrame = receiver.Stats().firstFrameSent;
  EXPECT_GT(firstFrame, on);
  EXPECT_LE(firstFrame, Clock::now());

  receiver.SetTraffic(false);
  while (host.NextFrame(50ms) != -1) {}
  EXPECT_EQ(host.NextFrame(1500ms), -1) << "a second and a half without traffic";
}

// A receiver restarting after its reset says nothing, not even the frames of
// the second it was in: a host that heard them would take it for ready and
// lose its first command to the restart.
TEST(SimTraffic, SaysNothingWhileItRestartsAfterAReset) {
  sim::SimOptions options;
  options.baud = 115200;
  sim::SimReceiver receiver(options);
  ASSERT_TRUE(receiver.Start());
  HostEnd host(receiver.DevicePath());
  ASSERT_TRUE(host.Ok());
  ASSERT_EQ(host.NextFrame(2s), 0x00) << "the heartbeat starts each second";

  const ConfirmPayload reset = MakeResetPayload(1024, 0);
  host.SendCommand(kCmdConfirm, reset.data(), reset.size());
  int id = -1;
  while ((id = host.NextFrame(300ms)) == 0x00 || id == 0x0A || id == 0x14) {}
  ASSERT_EQ(id, kVendorMessageId) << "the reset is answered";
  while ((id = host.NextFrame(300ms)) == kVendorMessageId) {}
  const Clock::time_point answered = Clock::now();
  EXPECT_EQ(id, -1) << "a frame while restarting";
  EXPECT_EQ(host.NextFrame(2s), 0x00) << "the restarted receiver's first second";
  EXPECT_GE(Seconds(Clock::now() - answered), 0.1) << "not before its restart is over";
  EXPECT_EQ(receiver.Stats().resets, 1);
}

}  // namespace
