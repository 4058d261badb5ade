// The reply slot at its seam: which of several answers published before the
// waiting worker wakes is the one its wait hands back.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/reply_slot.h"

namespace {

using namespace std::chrono_literals;

// The wire's values, written here from the protocol.
constexpr uint8_t kConfirm = 0x3F, kRead = 0x3E;
constexpr int kCommandReplyCode = 61, kReadReplyCode = 60;
constexpr uint8_t kApproved = 0x11, kRefused = 0xEE;

using Fields = std::array<uint8_t, 4>;  // answered code, status, check high, check low

struct FirstAnswerCase {
  const char* name;
  std::vector<Fields> published;  // back to back, all before the wait looks
  uint8_t status;                 // the status the wait must hand back
  uint16_t check;
};

TEST(ReplySlot, OfTwoAnswersPublishedBeforeTheWaitWakesTheFirstIsHandedBack) {
  const FirstAnswerCase cases[] = {
      {"approval, then refusal",
       {{kConfirm, kApproved, 0x12, 0x34}, {kConfirm, kRefused, 0x56, 0x78}},
       kApproved,
       0x1234},
      {"refusal, then approval",
       {{kConfirm, kRefused, 0x56, 0x78}, {kConfirm, kApproved, 0x12, 0x34}},
       kRefused,
       0x5678},
      {"approvals with two checksums",
       {{kConfirm, kApproved, 0x12, 0x34}, {kConfirm, kApproved, 0x9A, 0xBC}},
       kApproved,
       0x1234},
  };
  for (const FirstAnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearReplySlot();
    AwaitReplyTo(kConfirm);
    for (const Fields& fields : c.published) PublishCommandReply(fields.data());
    const std::optional<Reply> taken = WaitForReply(std::chrono::steady_clock::now() + 5s, nullptr);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->code, kCommandReplyCode);
    EXPECT_EQ(taken->bytes[0], kConfirm);
    EXPECT_EQ(taken->bytes[1], c.status);
    EXPECT_EQ(taken->bytes[2] << 8 | taken->bytes[3], c.check);
    const std::optional<Reply> kept = KeptReply();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->number, taken->number) << "the slot keeps what it handed back";
    EXPECT_EQ(NewestReply().bytes[1], c.published.back()[1]) << "the second was published";
  }
}

TEST(ReplySlot, OfTwoReadBackRepliesTheFirstIsHandedBack) {
  ClearReplySlot();
  AwaitReplyTo(kRead);
  // The message from its byte 3 on: address low, a byte not interpreted, the
  // count, then the flash data.
  const std::vector<uint8_t> first = {0x80, 0x00, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> second = {0x80, 0x00, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  PublishReadChunkReply(8, true, first.data(), first.size());
  PublishReadChunkReply(8, true, second.data(), second.size());
  const std::optional<Reply> taken = WaitForReply(std::chrono::steady_clock::now() + 5s, nullptr);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->code, kReadReplyCode);
  EXPECT_EQ(std::vector<uint8_t>(taken->bytes.begin() + 3, taken->bytes.begin() + 11),
            std::vector<uint8_t>(first.begin() + 3, first.end()));
}

// A second read-back reply that differs only in the bytes before its count
// (the receiver's to fill) is a copy; one with other data says otherwise.
TEST(ReplySlot, AReadBackCopyIsToldFromAContradictionByItsCountAndDataAlone) {
  const std::vector<uint8_t> first = {0x80, 0x00, 4, 1, 2, 3, 4};
  const std::vector<uint8_t> otherHeader = {0x5A, 0xFF, 4, 1, 2, 3, 4};
  const std::vector<uint8_t> otherData = {0x80, 0x00, 4, 1, 2, 3, 5};
  for (const bool sameData : {true, false}) {
    ClearReplySlot();
    AwaitReplyTo(kRead);
    PublishReadChunkReply(4, true, first.data(), first.size());
    const std::vector<uint8_t>& second = sameData ? otherHeader : otherData;
    PublishReadChunkReply(4, true, second.data(), second.size());
    EXPECT_EQ(WaitForContradiction(std::chrono::steady_clock::now(), nullptr).has_value(), !sameData);
  }
}

// The worker's sleep under the slot's lock, each platform's own: woken by a
// reply or an abandon from another thread however far its deadline, and
// never ended by its deadline early.
std::atomic<bool> g_abandoned{false};
bool Abandoned() { return g_abandoned.load(); }

TEST(ReplySlot, TheSleepingWorkerIsWokenByAReplyOrAnAbandonAndItsDeadlineHoldsOtherwise) {
  const Fields approval = {kConfirm, kApproved, 0x12, 0x34};
  enum class From { kReply, kAbandon, kNothing };
  for (const From from : {From::kReply, From::kAbandon, From::kNothing}) {
    ClearReplySlot();
    g_abandoned = false;
    AwaitReplyTo(kConfirm);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + (from == From::kNothing ? 50ms : 60s);
    std::thread other([from, &approval] {
      std::this_thread::sleep_for(20ms);  // the worker is asleep by then, most likely
      if (from == From::kReply) PublishCommandReply(approval.data());
      if (from == From::kAbandon) {
        g_abandoned = true;
        WakeReplyWaiter();
      }
    });
    const std::optional<Reply> taken = WaitForReply(deadline, Abandoned);
    const auto ended = std::chrono::steady_clock::now();
    other.join();
    EXPECT_EQ(taken.has_value(), from == From::kReply);
    if (from == From::kNothing)
      EXPECT_GE(ended, deadline) << "the wait ended before its deadline";
    else
      EXPECT_LT(ended, deadline) << "the wait was not woken";
  }
}

// A wait that spins from `spinFrom` on hands back the same reply a sleeping
// one would: the first that answers, published while it spins, while it
// sleeps before the spin or after it; an abandon or the deadline ends it.
TEST(ReplySlot, ASpinningWaitHandsBackWhatASleepingOneWould) {
  const Fields approval = {kConfirm, kApproved, 0x12, 0x34};
  const Fields otherCommand = {kRead, kApproved, 0x56, 0x78};  // answers another command
  struct Event {
    std::chrono::microseconds at;
    const Fields* published;  // nullptr: an abandon
  };
  struct SpinCase {
    const char* name;
    std::chrono::microseconds spinFrom;  // after the wait's start
    std::chrono::milliseconds deadline;
    std::vector<Event> events;
    bool handedBack;
  };
  const SpinCase cases[] = {
      {"answer while spinning", 0us, 60s, {{300us, &approval}}, true},
      {"answer in the sleep before the spin", 30ms, 60s, {{2ms, &approval}}, true},
      {"another command's answer while spinning, the answer after the spin",
       0us,
       60s,
       {{200us, &otherCommand}, {kReplySpinLimit + 5ms, &approval}},
       true},
      {"abandon while spinning", 0us, 60s, {{300us, nullptr}}, false},
      {"nothing before a deadline inside the spin", 0us, 3ms, {}, false},
  };
  for (const SpinCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearReplySlot();
    g_abandoned = false;
    AwaitReplyTo(kConfirm);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + c.deadline;
    std::thread other([&c, start] {
      for (const Event& e : c.events) {
        std::this_thread::sleep_until(start + e.at);
        if (e.published != nullptr) {
          PublishCommandReply(e.published->data());
        } else {
          g_abandoned = true;
          WakeReplyWaiter();
        }
      }
    });
    const std::optional<Reply> taken = WaitForReply(deadline, Abandoned, start + c.spinFrom);
    const auto ended = std::chrono::steady_clock::now();
    other.join();
    ASSERT_EQ(taken.has_value(), c.handedBack);
    if (taken) {
      EXPECT_EQ(taken->bytes[0], kConfirm);
      EXPECT_EQ(taken->bytes[2] << 8 | taken->bytes[3], 0x1234);
    }
    if (c.events.empty()) {
      EXPECT_GE(ended, deadline) << "the wait ended before its deadline";
    } else {
      EXPECT_LT(ended, deadline) << "the wait was not woken";
    }
  }
}

}  // namespace
