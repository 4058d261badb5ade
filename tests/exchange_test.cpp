// The command exchange over a pseudo-terminal, with the test as the receiver:
// the command message's layout, the resend policy, what completes a wait and
// what does not, a receiver that goes away mid-wait, and a run abandoned
// mid-wait or between commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "link/current_port.h"
#include "link/frame_codec.h"
#include "protocol/command_exchange.h"
#include "support/attempt_timeouts.h"
#include "support/log_capture.h"
#include "support/pty_peer.h"
#include "update/update_worker.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// SetUp maps this number to the pseudo-terminal and opens it. The mapping stands until TearDown,
// so a test can close the port and try the same number again.
constexpr int kPort = 2;
// Longest payload whose frame fits the frame buffer with every byte stuffed:
// two flags, then ID, code, length, value, payload and check, each doubled.
constexpr std::size_t kMaxFramedPayload = (kFrameBufferSize - 2) / 2 - 6;
// Two payload bytes make the erase's length byte 3, since the value byte ahead of them is counted
// too.
const Bytes kErasePayload = {0x11, 0x80};

// Each test gets a new peer and an open port with an empty log, so a test can compare the whole
// log exactly. The test plays the receiver, either by reading frames from peer_ itself or through
// a PtyResponder callback.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // An abandon keeps ports from opening, so a flag left set by an earlier test would fail the
    // open below.
    g_portAbandoned.store(false);
    ASSERT_TRUE(peer_.Ok()) << peer_.Error();
    test::StartLogCapture();
    test::MapPortToPeer(kPort, peer_);
    ASSERT_TRUE(OpenCurrentPort(kPort));
    // Opening a port logs a line of its own, which would spoil the exact log comparisons.
    test::ClearCapturedLog();
  }
  void TearDown() override {
    // The result is ignored because several tests end with the port already closed.
    CloseCurrentPort();
    test::ClearPortMap();
    // The timeout outlives the fixture: without this, the 120 s set by the hang-up and abandon
    // tests would carry over into later tests.
    SetAttemptTimeoutForTesting(kAttemptTimeout);
    test::EndShortWaits();
    test::StopLogCapture();
    g_portAbandoned.store(false);
  }

  // Blocks until the exchange ends. Being static, it can be handed to std::async without a fixture
  // object.
  static bool SendErase() {
    return SendCommandWait(kCmdEraseBlock, kErasePayload.data(), kErasePayload.size());
  }

  // Answers a command with a command reply echoing its code.
  static void Reply(test::PtyPeer& peer, const test::SentFrame& frame) {
    // Byte 0 of the message is the ID and byte 1 the command code.
    peer.SendMessage(test::CommandReply(frame.message[1]));
  }

  test::PtyPeer peer_;
};

// payloadBytes leaves out the value byte, so the length on the wire is one more: 131 payload bytes
// give a length of 132.
struct LayoutCase {
  uint8_t code;
  uint8_t value;
  std::size_t payloadBytes;
};

TEST_F(Exchange, CommandMessageIsCodeLengthValuePayloadUnderId0x7B) {
  const LayoutCase cases[] = {
      {kCmdConfirm, 0, 0}, {kCmdEraseBlock, 0, 2}, {kCmdWriteChunk, 0, 131}, {kCmdReadChunk, 0x5A, 3},
      {kCmdWriteChunk, 0, kMaxFramedPayload},
  };
  for (const LayoutCase& c : cases) {
    Bytes payload(c.payloadBytes);
    // The pattern runs from 0x70 to 0x7F and starts again, so longer payloads hold 0x7D (i = 13)
    // and 0x7E (i = 14), which need stuffing. The 131-byte payload has eight of each.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0x70 + i % 16);
    ASSERT_TRUE(SendCommand(c.code, c.value, payload.data(), payload.size()));
    const auto frame = peer_.NextFrame(10s);
    ASSERT_TRUE(frame) << "payload of " << c.payloadBytes;
    EXPECT_TRUE(frame->checkOk);
    Bytes expected = {kHostCommandId, c.code, static_cast<uint8_t>(c.payloadBytes + 1), c.value};
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(frame->message, expected) << "payload of " << c.payloadBytes;
  }
}

TEST_F(Exchange, CommandsThatCannotBeLaidOutAreNotSent) {
  const Bytes tooLong(kMaxPayload + 1, 0x01);
  EXPECT_FALSE(SendCommand(kCmdWriteChunk, 0, tooLong.data(), tooLong.size()));
  // One byte more than fits when every byte is stuffed. The limit goes by that worst case, not by
  // what these bytes would take.
  const Bytes tooLongToFrame(kMaxFramedPayload + 1, 0x01);
  EXPECT_FALSE(SendCommand(kCmdWriteChunk, 0, tooLongToFrame.data(), tooLongToFrame.size()));
  // A null payload is refused only with a length: the confirm below passes null with 0 and is
  // sent.
  EXPECT_FALSE(SendCommand(kCmdWriteChunk, 0, nullptr, 3));
  // Compared after all three refusals, which together leave just this one mark.
  EXPECT_EQ(test::CapturedLog(), "<null>");
  // The next frame on the line is the next good command.
  ASSERT_TRUE(SendCommand(kCmdConfirm, 0, nullptr, 0));
  const auto frame = peer_.NextFrame(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->message, (Bytes{kHostCommandId, kCmdConfirm, 1, 0}));
}

TEST_F(Exchange, ReceiverAnsweringOnlyTheThirdSendCostsTwoDots) {
  // Sends 1 and 2 time out after 250 ms. The third keeps the normal timeout, so a slow machine
  // does not add a dot.
  test::ShortWaitForSends(1, 2, 250ms);
  // n counts the frames received, starting from 1.
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame& frame, int n) {
    if (n == 3) Reply(peer, frame);
  });
  EXPECT_TRUE(SendErase());
  EXPECT_EQ(test::CapturedLog(), "..");
  const std::vector<test::SentFrame> frames = receiver.Frames();
  ASSERT_EQ(frames.size(), 3u);
  for (const test::SentFrame& f : frames)
    EXPECT_EQ(f.message, (Bytes{kHostCommandId, kCmdEraseBlock, 3, 0, 0x11, 0x80})) << "the same command again";
}

TEST_F(Exchange, SilentReceiverGetsTenSendsThenTheFailureMark) {
  SetAttemptTimeoutForTesting(50ms);
  // With no callback the responder collects frames and answers none.
  test::PtyResponder receiver(peer_, nullptr);
  EXPECT_FALSE(SendErase());
  EXPECT_EQ(test::CapturedLog(), std::string(kSendAttempts, '.') + "x0.0 ");
  // Asks for one frame more than expected, so that an eleventh send would have 300 ms to show up.
  EXPECT_EQ(receiver.WaitForFrames(kSendAttempts + 1, 300ms).size(), std::size_t{kSendAttempts});
}

TEST_F(Exchange, WithNoPortOpenOneAttemptFailsWithoutTheFailureMark) {
  SetAttemptTimeoutForTesting(50ms);
  test::PtyResponder receiver(peer_, nullptr);
  ASSERT_TRUE(CloseCurrentPort());
  EXPECT_FALSE(SendErase());
  // A single dot: without a port there are no resends, and the mark that follows ten timed-out
  // sends is absent.
  EXPECT_EQ(test::CapturedLog(), ".");
  EXPECT_TRUE(receiver.WaitForFrames(1, 300ms).empty());
}

// Without a filter, the echoed code is not matched against the command sent, so the erase's reply
// completes the write. A caller that needs the match passes a filter such as IsConfirmEcho.
TEST_F(Exchange, LateReplyToAnEarlierCommandCompletesTheNewOne) {
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame& frame, int n) {
    if (n == 1) Reply(peer, frame);
    // The erase's reply again, late: it lands after the write has reset the slot.
    if (n == 2) peer.SendMessage(test::CommandReply(kCmdEraseBlock));
  });
  ASSERT_TRUE(SendErase());
  const Bytes chunk = {0x11, 0x80, 0x01, 0xAB};
  EXPECT_TRUE(SendCommandWait(kCmdWriteChunk, chunk.data(), chunk.size()));
  // The echoed code in the slot shows which reply ended the wait.
  EXPECT_EQ(ReadReplySlot().bytes[0], kCmdEraseBlock);
  EXPECT_EQ(receiver.Frames().size(), 2u) << "the write went once";
  EXPECT_EQ(test::CapturedLog(), "");
}

TEST_F(Exchange, AcknowledgementsRecordsAndRefusedChunkRepliesDoNotCompleteAWait) {
  // Only the first wait is shortened: it has to run out in spite of the six messages, and the
  // second send then gets a real reply.
  test::ShortWaitForSends(1, 1, 300ms);
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame& frame, int n) {
    if (n == 1) {
      peer.SendMessage({0x7C, kSubAck, 0x03, 0x01, 0x40});
      peer.SendMessage({0x7C, kSubNack, 0x03, 0x02, 0x40});
      peer.SendMessage({0x7C, kSubInfoRecords, 0x02, 0x01, 0x0A});
      peer.SendMessage(test::ReadChunkReply(0, {}));
      peer.SendMessage(test::ReadChunkReply(140, Bytes(140, 0x55)));
      peer.SendMessage({0x7C, 0x3D, 0x40, 0x11, 0x00});  // command reply one byte short
    }
    if (n == 2) Reply(peer, frame);
  });
  EXPECT_TRUE(SendErase());
  EXPECT_EQ(receiver.Frames().size(), 2u);
  const std::string log = test::CapturedLog();
  // The dots are counted because other lines share this log. A logged line with a full stop in it
  // would upset the count.
  EXPECT_EQ(std::count(log.begin(), log.end(), '.'), 1) << log;
  for (const char* line : {"Received 'Ack' len 2 <03 01 >\r\n", "Received 'Nack' len 2 <03 02 >\r\n",
                           "Received 'Response' [GpsRefreshRate] len 1 <0a >\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The code is tested first, because bytes[0] is an echoed command only in a command reply.
bool IsConfirmEcho(const ReplySnapshot& reply) {
  return reply.code == kSubCommandReply && reply.bytes[0] == kCmdConfirm;
}

TEST_F(Exchange, ReplyTheFilterTurnsDownDoesNotCountAndIsCleared) {
  // Every send draws an erase reply, which the filter rejects. The first also draws a confirm
  // reply marked 0xEE, which can complete the same wait only if the rejected one was cleared.
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame&, int n) {
    peer.SendMessage(test::CommandReply(kCmdEraseBlock));
    if (n == 1) peer.SendMessage(test::CommandReply(kCmdConfirm, 0xEE));
  });
  EXPECT_TRUE(SendCommandWait(kCmdConfirm, nullptr, 0, IsConfirmEcho));
  EXPECT_EQ(ReadReplySlot().bytes[1], 0xEE);
  EXPECT_EQ(test::CapturedLog(), "");

  // Only turned-down replies from now on: no send counts, not even the last.
  SetAttemptTimeoutForTesting(50ms);
  // n runs on from the first exchange, so these ten sends are 2 to 11 and no confirm reply comes.
  EXPECT_FALSE(SendCommandWait(kCmdConfirm, nullptr, 0, IsConfirmEcho));
  EXPECT_EQ(test::CapturedLog(), std::string(kSendAttempts, '.') + "x0.0 ");
}

TEST_F(Exchange, HangUpMidWaitEndsTheWaitAtOnceAndClosesThePort) {
  // Far longer than the test may take: only the hang-up can end this wait.
  SetAttemptTimeoutForTesting(120s);
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame&, int) { peer.HangUp(); });
  // Run on another thread so that the test can limit how long it waits for the result.
  auto waiting = std::async(std::launch::async, SendErase);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the hang-up did not end the wait";
  EXPECT_FALSE(waiting.get());
  // The dot belongs to the send that was cut short. A hang-up noticed before sending, as in the
  // next test, logs no dot.
  EXPECT_EQ(test::CapturedLog(), ".Varnok disconnected\r\n");
  EXPECT_EQ(g_currentPort.load(), nullptr);
  EXPECT_EQ(receiver.Frames().size(), 1u);
}

TEST_F(Exchange, HangUpBetweenCommandsEndsTheNextOneBeforeItIsSent) {
  SetAttemptTimeoutForTesting(120s);
  peer_.HangUp();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The reader notices the hang-up in its own time. Without this poll the command might go out
  // first, and the case would become the mid-wait one.
  while (!SerialHungUp(g_currentPort.load()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(SerialHungUp(g_currentPort.load())) << "the reader never saw the hang-up";
  EXPECT_FALSE(SendErase());
  EXPECT_EQ(test::CapturedLog(), "Varnok disconnected\r\n");
  EXPECT_EQ(g_currentPort.load(), nullptr);
}

// Ctrl-C or a closed window (AbandonWorker) while the receiver says nothing:
// only the abandon can end these waits, and it must end them at once.
TEST_F(Exchange, AbandonMidWaitOnASilentReceiverEndsTheWaitAndSendsNothingMore) {
  SetAttemptTimeoutForTesting(120s);
  test::PtyResponder receiver(peer_, nullptr);
  auto waiting = std::async(std::launch::async, SendErase);
  // The command must be on the wire before the abandon, or this would test the refusal to send
  // instead.
  ASSERT_EQ(receiver.WaitForFrames(1, 10s).size(), 1u);
  std::this_thread::sleep_for(50ms);  // lets the wait begin, so the abandon has to wake it
  AbandonWorker();
  // The result is kept rather than asserted at once: a failed ASSERT leaves the test, and the
  // future's destructor then blocks until SendErase ends. The waiter is therefore woken first.
  const bool ended = waiting.wait_for(30s) == std::future_status::ready;
  if (!ended) WakeReplyWaiter();  // so that the test itself ends
  ASSERT_TRUE(ended) << "the abandon did not wake the reply wait";
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(test::CapturedLog(), "") << "no time-out dot and no failure mark";
  EXPECT_EQ(g_currentPort.load(), nullptr);
  EXPECT_EQ(receiver.WaitForFrames(2, 1s).size(), 1u) << "the command went once";
}

TEST_F(Exchange, AfterAnAbandonTheNextCommandIsNotSent) {
  SetAttemptTimeoutForTesting(120s);
  // This receiver would answer, so a command that did go out would succeed and fail the check
  // below.
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame& frame, int) {
    Reply(peer, frame);
  });
  AbandonWorker();
  EXPECT_FALSE(SendErase());
  EXPECT_EQ(test::CapturedLog(), "");
  EXPECT_EQ(g_currentPort.load(), nullptr);
  EXPECT_TRUE(receiver.WaitForFrames(1, 1s).empty()) << "a command went out after the abandon";
}

TEST_F(Exchange, AbandonEndsTheScansListeningAndLeavesEveryPortShut) {
  // Starts the listen from a count of zero, with a peer that sends nothing.
  g_framesSeen.store(0);
  auto listening = std::async(std::launch::async, [] {
    return WaitForFrame(std::chrono::steady_clock::now() + 120s);
  });
  std::this_thread::sleep_for(50ms);
  AbandonWorker();
  const bool ended = listening.wait_for(30s) == std::future_status::ready;
  if (!ended) WakeFrameWaiter();
  ASSERT_TRUE(ended) << "the abandon did not wake the frame wait";
  EXPECT_FALSE(listening.get()) << "an abandoned listen heard no receiver";
  // Unlike an abandoned command wait, the abandoned listen leaves its port open, so this close
  // must succeed.
  ASSERT_TRUE(CloseCurrentPort());
  // The number is still mapped to a working peer, so the refusal comes from the abandon.
  EXPECT_FALSE(OpenCurrentPort(kPort)) << "the scan's next port stays shut";
  EXPECT_EQ(g_currentPort.load(), nullptr);
}

}  // namespace
