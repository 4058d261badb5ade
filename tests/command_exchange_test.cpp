// The command exchange over a pseudo-terminal, with the test as the receiver:
// the command message's layout, the resend policy, which reply completes a
// wait and which does not (forcing the orders a fast or a stale receiver
// makes), a receiver that answers nothing, one that goes away mid-wait, and a
// run abandoned mid-wait or between commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "link/frame_codec.h"
#include "log/log.h"
#include "protocol/abandon.h"
#include "protocol/command_exchange.h"
#include "protocol/current_port.h"
#include "protocol/message_decoder.h"
#include "protocol/port_open.h"
#include "protocol/receive_path.h"
#include "support/attempt_timeouts.h"
#include "support/log_capture.h"
#include "support/pty_peer.h"
#include "update/update_worker.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr int kPort = 2;
// Longest payload whose frame fits the frame buffer with every byte stuffed:
// two flags, then ID, code, length, value, payload and check, each doubled.
constexpr std::size_t kMaxFramedPayload = (kFrameBufferSize - 2) / 2 - 6;
const Bytes kErasePayload = {0x11, 0x80};

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    g_portAbandoned.store(false);
    ASSERT_TRUE(peer_.Ok()) << peer_.Error();
    test::StartLogCapture();
    test::MapPortToPeer(kPort, peer_);
    ASSERT_TRUE(OpenCurrentPort(kPort));
    test::ClearCapturedLog();
  }
  void TearDown() override {
    SetBeforeWriteHookForTesting(nullptr);
    SetReplyTakenHookForTesting(nullptr);
    CloseCurrentPort();
    test::ClearPortMap();
    SetAttemptTimeoutForTesting(kAttemptTimeout);
    test::EndShortWaits();
    test::StopLogCapture();
    g_portAbandoned.store(false);
  }

  static bool SendErase() {
    return SendCommandWait(kCmdEraseBlock, kErasePayload.data(), kErasePayload.size()).has_value();
  }
  static std::optional<::Reply> SendConfirm() { return SendCommandWait(kCmdConfirm, nullptr, 0); }

  // Answers a command with a command reply echoing its code.
  static void Reply(test::PtyPeer& peer, const test::SentFrame& frame) {
    peer.SendMessage(test::CommandReply(frame.message[1]));
  }

  test::PtyPeer peer_;
};

// The log without the acknowledgement lines the reader writes between the dots.
std::string WithoutAcks(std::string log) {
  for (std::size_t at; (at = log.find("Received '")) != std::string::npos;) {
    const std::size_t end = log.find("\r\n", at);
    log.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
  }
  return log;
}

struct LayoutCase {
  uint8_t code;
  uint8_t value;
  std::size_t payloadBytes;
};

TEST_F(Exchange, CommandMessageIsCodeLengthValuePayloadUnderId0x7B) {
  const LayoutCase cases[] = {
      {kCmdConfirm, 0, 0},
      {kCmdEraseBlock, 0, 2},
      {kCmdWriteChunk, 0, 131},
      {kCmdReadChunk, 0x5A, 3},
      {kCmdWriteChunk, 0, kMaxFramedPayload},
  };
  for (const LayoutCase& c : cases) {
    Bytes payload(c.payloadBytes);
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
  const Bytes tooLongToFrame(kMaxFramedPayload + 1, 0x01);
  EXPECT_FALSE(SendCommand(kCmdWriteChunk, 0, tooLongToFrame.data(), tooLongToFrame.size()));
  EXPECT_FALSE(SendCommand(kCmdWriteChunk, 0, nullptr, 3));
  EXPECT_EQ(test::CapturedLog(), "<null>");
  // The next frame on the line is the next good command.
  ASSERT_TRUE(SendCommand(kCmdConfirm, 0, nullptr, 0));
  const auto frame = peer_.NextFrame(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->message, (Bytes{kHostCommandId, kCmdConfirm, 1, 0}));
}

TEST_F(Exchange, ReceiverAnsweringOnlyTheThirdSendCostsTwoDots) {
  test::ShortWaitForSends(1, 2, 250ms);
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

// The wait of each send as the program has it, about 2.5 s, against a slow
// receiver's reply: one at 2 s is taken at the first send, one at 3.2 s
// comes after a resend and still counts. Wide margins, for a loaded machine.
struct SlowReplyCase {
  std::chrono::milliseconds delay;  // from the command's arrival to the reply
  std::size_t sends;
  const char* log;
};

void PrintTo(const SlowReplyCase& c, std::ostream* os) { *os << "reply after " << c.delay.count() << " ms"; }

class SlowReceiver : public Exchange, public ::testing::WithParamInterface<SlowReplyCase> {};

TEST_P(SlowReceiver, TheProgramsOwnAttemptTimeOutDecidesWhetherTheCommandIsSentAgain) {
  const SlowReplyCase c = GetParam();
  test::PtyResponder receiver(peer_, [&c](test::PtyPeer& peer, const test::SentFrame& frame, int n) {
    if (n != 1) return;
    std::this_thread::sleep_for(c.delay);
    Reply(peer, frame);
  });
  EXPECT_TRUE(SendErase());
  EXPECT_EQ(test::CapturedLog(), c.log);
  EXPECT_EQ(receiver.WaitForFrames(c.sends + 1, 500ms).size(), c.sends);
}

INSTANTIATE_TEST_SUITE_P(ReplyAfter, SlowReceiver,
                         ::testing::Values(SlowReplyCase{2000ms, 1, ""}, SlowReplyCase{3200ms, 2, "."}),
                         [](const auto& info) { return std::to_string(info.param.delay.count()) + "ms"; });

TEST_F(Exchange, AReceiverSilentAfterAnAnswerGetsTenSendsThenTheFailureMark) {
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame& frame, int n) {
    if (n == 1) Reply(peer, frame);
  });
  ASSERT_TRUE(SendErase());
  SetAttemptTimeoutForTesting(50ms);
  EXPECT_FALSE(SendErase());
  EXPECT_EQ(test::CapturedLog(), std::string(kSendAttempts, '.') + "x0.0 ");
  EXPECT_NE(g_currentPort.load(), nullptr) << "it has answered on this port: the run goes on";
  EXPECT_EQ(receiver.WaitForFrames(kSendAttempts + 2, 300ms).size(), std::size_t{kSendAttempts + 1});
}

// A device that has answered nothing since its port opened, silent or with
// only acknowledgements and records, is given up at its first command's
// tenth send; the line after says what is likely wrong.
struct NeverAnsweringCase {
  const char* name;
  void (*answer)(test::PtyPeer& peer);  // to each send, or nullptr
};

const NeverAnsweringCase kNeverAnswering[] = {
    {"Silent", nullptr},
    {"OnlyAcknowledgementsAndRecords",
     [](test::PtyPeer& peer) {
       peer.SendMessage({0x7C, kSubNack, 0x03, kCmdEraseBlock, 0x00});
       peer.SendMessage({0x7C, kSubAck, 0x03, 0x01, 0x40});
       peer.SendMessage({0x7C, kSubInfoRecords, 0x02, 0x01, 0x0A});
     }},
};

class ExchangeNeverAnswered : public Exchange, public ::testing::WithParamInterface<NeverAnsweringCase> {};

TEST_P(ExchangeNeverAnswered, IsGivenUpAtTheFirstCommandsTenthSendSayingWhy) {
  SetAttemptTimeoutForTesting(20ms);
  const auto answer = GetParam().answer;
  test::PtyResponder receiver(peer_, [answer](test::PtyPeer& peer, const test::SentFrame&, int) {
    if (answer != nullptr) answer(peer);
  });
  EXPECT_FALSE(SendErase());
  EXPECT_EQ(WithoutAcks(test::CapturedLog()),
            std::string(kSendAttempts, '.') + "Varnok is not answering\r\n" + kNeverAnsweredCause + "\r\n");
  EXPECT_EQ(g_currentPort.load(), nullptr) << "closed: the run ends at its next guard";
  EXPECT_EQ(receiver.WaitForFrames(kSendAttempts + 1, 300ms).size(), std::size_t{kSendAttempts});
}

INSTANTIATE_TEST_SUITE_P(Receiver, ExchangeNeverAnswered, ::testing::ValuesIn(kNeverAnswering),
                         [](const auto& info) { return std::string(info.param.name); });

// The quick verdict is for a receiver that never answers at all: one that
// answers its first command only at the tenth send has answered.
TEST_F(Exchange, AFirstCommandAnsweredAtItsTenthSendIsAnswered) {
  test::ShortWaitForSends(1, kSendAttempts - 1, 20ms);
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame& frame, int n) {
    if (n == kSendAttempts) Reply(peer, frame);
  });
  EXPECT_TRUE(SendErase());
  EXPECT_EQ(test::CapturedLog(), std::string(kSendAttempts - 1, '.'));
  EXPECT_NE(g_currentPort.load(), nullptr);
}

TEST_F(Exchange, WithNoPortOpenOneAttemptFailsWithoutTheFailureMark) {
  SetAttemptTimeoutForTesting(50ms);
  test::PtyResponder receiver(peer_, nullptr);
  ASSERT_TRUE(CloseCurrentPort());
  EXPECT_FALSE(SendErase());
  EXPECT_EQ(test::CapturedLog(), ".");
  EXPECT_TRUE(receiver.WaitForFrames(1, 300ms).empty());
}

TEST_F(Exchange, LateReplyToAnEarlierCommandIsPassedOver) {
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame& frame, int n) {
    if (n == 1) Reply(peer, frame);
    // The erase's reply again, late, just ahead of the write's own.
    if (n == 2) {
      peer.SendMessage(test::CommandReply(kCmdEraseBlock, 0xEE));
      peer.SendMessage(test::CommandReply(kCmdWriteChunk, 0x11, 0x1234));
    }
  });
  ASSERT_TRUE(SendErase());
  const Bytes chunk = {0x11, 0x80, 0x01, 0xAB};
  const std::optional<::Reply> reply = SendCommandWait(kCmdWriteChunk, chunk.data(), chunk.size());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes[0], kCmdWriteChunk);
  EXPECT_EQ(reply->bytes[2], 0x12);
  EXPECT_EQ(receiver.Frames().size(), 2u) << "the write went once";
  EXPECT_EQ(test::CapturedLog(), "");
}

// The updater's own rule for which reply answers which command. An erase,
// a write or the reset takes any command reply but one that names another of
// the updater's commands (what the receiver puts in byte 2 is its own
// choice); the confirm takes only a command reply naming it, and a read only
// a read-chunk reply.
struct AnswerCase {
  const char* command;
  uint8_t code;
  ReplyRule rule;
  int sub;           // the reply's sub-code
  uint8_t answered;  // bytes[0]: what a command reply's byte 2 says
  bool answers;
};

constexpr uint8_t kOtherValue = 0xA7;  // names no command of the updater's
constexpr ReplyRule kAny = ReplyRule::kAnyButAnother, kOwn = ReplyRule::kOwnAnswer;

const AnswerCase kAnswerCases[] = {
    {"erase", kCmdEraseBlock, kAny, kSubCommandReply, kCmdEraseBlock, true},
    {"erase", kCmdEraseBlock, kAny, kSubCommandReply, kOtherValue, true},
    {"erase", kCmdEraseBlock, kAny, kSubCommandReply, 0x00, true},
    {"erase", kCmdEraseBlock, kAny, kSubCommandReply, kStatusSuccess, true},  // a status in byte 2
    {"erase", kCmdEraseBlock, kAny, kSubCommandReply, kCmdWriteChunk, false},
    {"erase", kCmdEraseBlock, kAny, kSubCommandReply, kCmdReadChunk, false},
    {"erase", kCmdEraseBlock, kAny, kSubCommandReply, kCmdConfirm, false},       // a stray approval
    {"erase", kCmdEraseBlock, kAny, kSubReadChunkReply, kCmdEraseBlock, false},  // answers a read
    {"write", kCmdWriteChunk, kAny, kSubCommandReply, kCmdWriteChunk, true},
    {"write", kCmdWriteChunk, kAny, kSubCommandReply, kOtherValue, true},
    {"write", kCmdWriteChunk, kAny, kSubCommandReply, kStatusChecksumFailure, true},
    {"write", kCmdWriteChunk, kAny, kSubCommandReply, kCmdEraseBlock, false},  // a late erase reply
    {"write", kCmdWriteChunk, kAny, kSubCommandReply, kCmdReadChunk, false},
    {"write", kCmdWriteChunk, kAny, kSubCommandReply, kCmdConfirm, false},
    {"write", kCmdWriteChunk, kAny, kSubReadChunkReply, 0x11, false},  // a late read-back
    {"confirm", kCmdConfirm, kOwn, kSubCommandReply, kCmdConfirm, true},
    {"confirm", kCmdConfirm, kOwn, kSubCommandReply, kOtherValue, false},
    {"confirm", kCmdConfirm, kOwn, kSubCommandReply, kStatusSuccess, false},
    {"confirm", kCmdConfirm, kOwn, kSubCommandReply, kCmdWriteChunk, false},  // a late write reply, status 0x11
    {"confirm", kCmdConfirm, kOwn, kSubCommandReply, kCmdEraseBlock, false},
    {"confirm", kCmdConfirm, kOwn, kSubReadChunkReply, kCmdConfirm, false},
    {"reset", kCmdConfirm, kAny, kSubCommandReply, kCmdConfirm, true},
    {"reset", kCmdConfirm, kAny, kSubCommandReply, kOtherValue, true},
    {"reset", kCmdConfirm, kAny, kSubCommandReply, kStatusSuccess, true},
    {"reset", kCmdConfirm, kAny, kSubCommandReply, kCmdWriteChunk, false},
    {"reset", kCmdConfirm, kAny, kSubReadChunkReply, kCmdConfirm, false},
    {"read", kCmdReadChunk, kOwn, kSubReadChunkReply, 0x11, true},
    {"read", kCmdReadChunk, kOwn, kSubCommandReply, kCmdReadChunk, false},
    {"read", kCmdReadChunk, kOwn, kSubCommandReply, kOtherValue, false},
};

TEST(ReplyAnswers, EraseWriteAndResetTakeAnyReplyButAnothersConfirmAndReadOnlyTheirOwn) {
  for (const AnswerCase& c : kAnswerCases) {
    ::Reply reply;
    reply.code = c.sub;
    reply.bytes[0] = c.answered;
    reply.bytes[1] = kStatusSuccess;
    EXPECT_EQ(ReplyAnswers(c.code, c.rule, reply), c.answers)
        << c.command << ", reply " << c.sub << " with byte 2 = " << int(c.answered);
  }
  // The commands' own rules, as the flash operations send them.
  EXPECT_EQ(DefaultReplyRule(kCmdEraseBlock), kAny);
  EXPECT_EQ(DefaultReplyRule(kCmdWriteChunk), kAny);
  EXPECT_EQ(DefaultReplyRule(kCmdConfirm), kOwn);
  EXPECT_EQ(DefaultReplyRule(kCmdReadChunk), kOwn);
}

// Through the exchange itself: an erase and a write answered with a command
// reply whose byte 2 is not their code end at the first send; the confirm,
// answered the same way, is sent again until a reply names it.
TEST_F(Exchange, EraseAndWriteTakeAReplyWhateverItsByte2ButTheConfirmWaitsForItsOwn) {
  for (const uint8_t byte2 : {uint8_t{0x00}, kOtherValue, kStatusSuccess}) {
    SCOPED_TRACE(int(byte2));
    test::ClearCapturedLog();
    {
      test::PtyResponder receiver(peer_, [byte2](test::PtyPeer& peer, const test::SentFrame& frame, int n) {
        peer.SendMessage(test::CommandReply(byte2, 0x00, 0x5A5A));
        if (n == 5) Reply(peer, frame);  // the confirm's third send
      });
      test::ShortWaitForSends(3, 4, 300ms);
      EXPECT_TRUE(SendErase());
      const Bytes chunk = {0x11, 0x80, 0x01, 0xAB};
      EXPECT_TRUE(SendCommandWait(kCmdWriteChunk, chunk.data(), chunk.size()));
      EXPECT_EQ(test::CapturedLog(), "") << "each answered at its first send";
      const std::optional<::Reply> confirmed = SendConfirm();
      ASSERT_TRUE(confirmed);
      EXPECT_EQ(confirmed->bytes[0], kCmdConfirm);
      EXPECT_EQ(test::CapturedLog(), "..");
      EXPECT_EQ(receiver.Frames().size(), 5u);
    }
    test::EndShortWaits();
  }
}

TEST_F(Exchange, AcknowledgementsRecordsAndRefusedChunkRepliesDoNotCompleteAWait) {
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
  EXPECT_EQ(std::count(log.begin(), log.end(), '.'), 1) << log;
  for (const char* line : {"Received 'Ack' len 2 <03 01 >\r\n", "Received 'Nack' len 2 <03 02 >\r\n",
                           "Received 'Response' [GpsRefreshRate] len 1 <0a >\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(Exchange, RepliesOfAnotherKindArePassedOverWithinTheSameSends) {
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame&, int n) {
    peer.SendMessage(test::CommandReply(kCmdEraseBlock));
    peer.SendMessage(test::CommandReply(kCmdWriteChunk));
    peer.SendMessage(test::ReadChunkReply(8, Bytes(8, 0x3F)));
    if (n == 1) peer.SendMessage(test::CommandReply(kCmdConfirm, 0xEE));
  });
  const std::optional<::Reply> reply = SendConfirm();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes[0], kCmdConfirm);
  EXPECT_EQ(reply->bytes[1], 0xEE);
  EXPECT_EQ(test::CapturedLog(), "");

  // Only replies of other kinds from now on: no send counts, not even the last.
  SetAttemptTimeoutForTesting(50ms);
  EXPECT_FALSE(SendConfirm());
  EXPECT_EQ(test::CapturedLog(), std::string(kSendAttempts, '.') + "x0.0 ");
}

TEST_F(Exchange, AReplyOfAnotherKindRightBehindTheAnswerDoesNotPushItOut) {
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame&, int) {
    // Both in one write: the reader publishes them back to back, before the
    // waiting worker can have looked.
    Bytes both;
    for (const Bytes& message : {test::CommandReply(kCmdConfirm, 0xEE), test::CommandReply(kCmdWriteChunk)}) {
      Bytes frame(2 * (message.size() + 2) + 2);
      frame.resize(FrameMessage(frame, message.data(), message.size()));
      both.insert(both.end(), frame.begin(), frame.end());
    }
    peer.SendBytes(both);
  });
  SetAttemptTimeoutForTesting(5s);
  const std::optional<::Reply> reply = SendConfirm();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes[1], 0xEE);
  EXPECT_EQ(receiver.Frames().size(), 1u);
  EXPECT_EQ(test::CapturedLog(), "");
}

void PublishConfirmRefusal() {
  const Bytes refusal = test::CommandReply(kCmdConfirm, 0xEE, 0x93B1);
  OnVendorMessage(refusal.data(), refusal.size());
}

TEST_F(Exchange, AnAnswerPublishedBeforeTheWriteReturnsCounts) {
  // The reader publishes the answer while the worker is still in its write:
  // forced here by publishing it just before the write.
  SetBeforeWriteHookForTesting(PublishConfirmRefusal);
  test::PtyResponder receiver(peer_, nullptr);
  SetAttemptTimeoutForTesting(5s);
  const std::optional<::Reply> reply = SendConfirm();
  ASSERT_TRUE(reply) << test::CapturedLog();
  EXPECT_EQ(reply->bytes[1], 0xEE);
  EXPECT_EQ(test::CapturedLog(), "") << "answered at the first send";
  EXPECT_EQ(receiver.WaitForFrames(2, 300ms).size(), 1u);
}

TEST_F(Exchange, AnApprovalPublishedBeforeTheCommandWentOutIsPassedOver) {
  // An approval nobody asked for, just behind the last reply of the write pass.
  const Bytes approval = test::CommandReply(kCmdConfirm, kStatusSuccess);
  OnVendorMessage(approval.data(), approval.size());
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame&, int n) {
    if (n == 1) peer.SendMessage(test::CommandReply(kCmdConfirm, 0xEE));
  });
  const std::optional<::Reply> reply = SendConfirm();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes[1], 0xEE) << "the receiver's real answer to the confirm";
}

void PublishLateApproval() {
  const Bytes approval = test::CommandReply(kCmdConfirm, kStatusSuccess);
  OnVendorMessage(approval.data(), approval.size());
}

TEST_F(Exchange, WhatTheWaitHandsBackIsTheReplyItAccepted) {
  // Another reply lands between the wait's acceptance and its caller's look.
  SetReplyTakenHookForTesting(PublishLateApproval);
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame&, int) {
    peer.SendMessage(test::CommandReply(kCmdConfirm, 0xEE));
  });
  const std::optional<::Reply> reply = SendConfirm();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes[1], 0xEE);
  EXPECT_EQ(NewestReply().bytes[1], kStatusSuccess) << "the seam did publish in between";
}

// The tenth timed-out send's "." goes out just before the wait's last look:
// a log sink that publishes the answer right then forces the last moment.
int g_dots = 0;
void PublishAtTheTenthDot(const char* text, std::size_t length) {
  test::CaptureLogText(text, length);
  if (std::string(text, length) == "." && ++g_dots == kSendAttempts) PublishConfirmRefusal();
}

TEST_F(Exchange, AnAnswerInTheLastMomentIsTakenByTheLastLook) {
  SetAttemptTimeoutForTesting(20ms);
  test::PtyResponder receiver(peer_, nullptr);
  g_dots = 0;
  SetLogSink(PublishAtTheTenthDot);
  const std::optional<::Reply> reply = SendConfirm();
  SetLogSink(test::CaptureLogText);
  ASSERT_TRUE(reply) << test::CapturedLog();
  EXPECT_EQ(reply->bytes[1], 0xEE);
  EXPECT_EQ(test::CapturedLog(), std::string(kSendAttempts, '.'));
}

// Receivers that answer nothing an erase accepts: silence with chatter, and
// the refusals of a receiver in the wrong mode, which answers every send.
struct RefusalCase {
  const char* name;
  void (*answer)(test::PtyPeer& peer);
};

const RefusalCase kRefusals[] = {
    // Acknowledgements and refused read-chunk replies answer nothing.
    {"AcksAndRefusedChunkReplies",
     [](test::PtyPeer& peer) {
       peer.SendMessage({0x7C, kSubAck, 0x03, 0x01, 0x40});
       peer.SendMessage(test::ReadChunkReply(0, {}));
       peer.SendMessage(test::ReadChunkReply(140, Bytes(140, 0x55)));
     }},
    {"ReplyNamingAnotherCommand",
     [](test::PtyPeer& peer) { peer.SendMessage(test::CommandReply(kCmdWriteChunk)); }},
    {"NegativeAcknowledgementAndAReplyToAnother",
     [](test::PtyPeer& peer) {
       peer.SendMessage({0x7C, kSubNack, 0x03, kCmdEraseBlock, 0x00});
       peer.SendMessage(test::CommandReply(kCmdConfirm, 0x00));
     }},
};

class ExchangeRefused : public Exchange, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ExchangeRefused, AReceiverThatAnswersNothingItsCommandsAcceptIsGivenUpAfterFiftySends) {
  SetAttemptTimeoutForTesting(20ms);
  const auto answer = GetParam().answer;
  test::PtyResponder receiver(peer_, [answer](test::PtyPeer& peer, const test::SentFrame&, int) { answer(peer); });
  const std::string failed = std::string(kSendAttempts, '.') + "x0.0 ";
  // Fifty unanswered sends are what a block whose erase is never answered
  // costs; such a receiver still answers the next block.
  for (int command = 1; command <= kUnansweredSendLimit / kSendAttempts; ++command) {
    ASSERT_FALSE(SendErase());
    ASSERT_EQ(WithoutAcks(test::CapturedLog()), failed) << "command " << command;
    test::ClearCapturedLog();
  }
  EXPECT_FALSE(SendErase());
  EXPECT_EQ(WithoutAcks(test::CapturedLog()), ".Varnok is not answering\r\n");
  EXPECT_EQ(g_currentPort.load(), nullptr) << "closed: the run ends at its next guard";
  EXPECT_EQ(receiver.WaitForFrames(kUnansweredSendLimit + 2, 300ms).size(), std::size_t{kUnansweredSendLimit + 1});
}

INSTANTIATE_TEST_SUITE_P(Receiver, ExchangeRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver whose answers are merely late (each command answered only on its
// second send) times out far more than fifty sends in all, never two in a row.
TEST_F(Exchange, AReceiverWhoseAnswersAreLateKeepsTheFullRetryPolicy) {
  SetAttemptTimeoutForTesting(20ms);
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame& frame, int index) {
    if (index % 2 == 0) Reply(peer, frame);  // frames are numbered from 1
  });
  for (int command = 0; command < 2 * kUnansweredSendLimit; ++command) {
    ASSERT_TRUE(SendErase()) << "command " << command;
    ASSERT_EQ(test::CapturedLog(), ".") << "command " << command;
    test::ClearCapturedLog();
  }
  EXPECT_NE(g_currentPort.load(), nullptr);
}

TEST_F(Exchange, HangUpMidWaitEndsTheWaitAtOnceAndClosesThePort) {
  // Far longer than the test may take: only the hang-up can end this wait.
  SetAttemptTimeoutForTesting(120s);
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame&, int) { peer.HangUp(); });
  auto waiting = std::async(std::launch::async, SendErase);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the hang-up did not end the wait";
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(test::CapturedLog(), "Varnok disconnected\r\n") << "no dot: the attempt did not time out";
  EXPECT_EQ(g_currentPort.load(), nullptr);
  EXPECT_EQ(receiver.Frames().size(), 1u);
}

TEST_F(Exchange, HangUpBetweenCommandsEndsTheNextOneBeforeItIsSent) {
  SetAttemptTimeoutForTesting(120s);
  peer_.HangUp();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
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
  ASSERT_EQ(receiver.WaitForFrames(1, 10s).size(), 1u);
  std::this_thread::sleep_for(50ms);  // lets the wait begin, so the abandon has to wake it
  AbandonWorker();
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
  test::PtyResponder receiver(peer_,
                              [](test::PtyPeer& peer, const test::SentFrame& frame, int) { Reply(peer, frame); });
  AbandonWorker();
  EXPECT_FALSE(SendErase());
  EXPECT_EQ(test::CapturedLog(), "");
  EXPECT_EQ(g_currentPort.load(), nullptr);
  EXPECT_TRUE(receiver.WaitForFrames(1, 1s).empty()) << "a command went out after the abandon";
}

TEST_F(Exchange, AbandonEndsTheScansListeningAndLeavesEveryPortShut) {
  g_framesSeen.store(0);
  auto listening =
      std::async(std::launch::async, [] { return WaitForFrame(std::chrono::steady_clock::now() + 120s); });
  std::this_thread::sleep_for(50ms);
  AbandonWorker();
  const bool ended = listening.wait_for(30s) == std::future_status::ready;
  if (!ended) WakeFrameWaiter();
  ASSERT_TRUE(ended) << "the abandon did not wake the frame wait";
  EXPECT_FALSE(listening.get()) << "an abandoned listen heard no receiver";
  ASSERT_TRUE(CloseCurrentPort());
  EXPECT_FALSE(OpenCurrentPort(kPort)) << "the scan's next port stays shut";
  EXPECT_EQ(g_currentPort.load(), nullptr);
}

}  // namespace
