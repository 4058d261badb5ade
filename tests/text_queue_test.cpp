// The text queue between the threads that hand text over and the one that
// writes it: the bound a giver waits at, what releases it, and how the taker
// is woken and ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "log/text_queue.h"

namespace {

using namespace std::chrono_literals;
using Queue = TextQueue<std::string>;

// How long a call that should return may take before the test calls it stuck.
constexpr auto kStuck = 10s;
// How long a call that should wait is watched before it is taken to wait.
constexpr auto kWatch = 50ms;

void Give(Queue& queue, const std::string& text, bool urgent = false) {
  Queue::Hold hold = queue.Lock();
  queue.Filling(hold) += text;
  const bool wake = queue.Added(hold, text.size(), urgent);
  hold.unlock();
  if (wake) queue.WakeTaker();
}

// A giver on a thread of its own that waits for room; the future is ready once
// it has the room, with whether a taker was still taking.
std::future<bool> WaitForRoomAside(Queue& queue) {
  return std::async(std::launch::async, [&queue] {
    Queue::Hold hold = queue.Lock();
    queue.WaitForRoom(hold);
    return queue.Taking(hold);
  });
}

TEST(TextQueue, AGiverAtTheLimitWaitsUntilTheTakerTakesTheQueueClosesOrItIsDiscarded) {
  enum class Release { kTake, kClose, kDiscard };
  for (const Release release : {Release::kTake, Release::kClose, Release::kDiscard}) {
    Queue queue(8);
    Give(queue, "12345678");
    std::future<bool> giver = WaitForRoomAside(queue);
    EXPECT_EQ(giver.wait_for(kWatch), std::future_status::timeout) << "the giver did not wait at the limit";
    std::string taken;
    Queue::Hold hold = queue.Lock();
    if (release == Release::kTake) {
      EXPECT_TRUE(queue.TakeNow(hold, taken));
      EXPECT_EQ(taken, "12345678");
    } else if (release == Release::kClose) {
      queue.Close(hold);
    } else {
      queue.Discard(hold);
    }
    hold.unlock();
    ASSERT_EQ(giver.wait_for(kStuck), std::future_status::ready);
    EXPECT_TRUE(giver.get());
    // What was queued before a close is still taken; a discard forgets it.
    EXPECT_EQ(queue.TakeNow(taken), release == Release::kClose);
  }
}

TEST(TextQueue, UnderTheLimitAGiverGoesOnAndFitsTellsWhatWouldOverrunIt) {
  Queue queue(8);
  Give(queue, "1234567");
  Queue::Hold hold = queue.Lock();
  queue.WaitForRoom(hold);  // one byte of room: no wait
  EXPECT_TRUE(queue.Fits(hold, 1));
  EXPECT_FALSE(queue.Fits(hold, 2));
  EXPECT_FALSE(queue.Full(hold));
}

TEST(TextQueue, FinishHandsOverWhatIsLeftThenEndsTheTakerAndReleasesGivers) {
  Queue queue(4, 1, Queue::Taker::kNotYet);
  EXPECT_TRUE(queue.Drained().load()) << "no taker yet: nothing is waiting to be written";
  {
    Queue::Hold hold = queue.Lock();
    queue.Begin(hold);
    EXPECT_TRUE(queue.Taking(hold));
  }
  EXPECT_FALSE(queue.Drained().load());
  Give(queue, "abcd");
  EXPECT_TRUE(queue.Pending().load());
  std::future<bool> giver = WaitForRoomAside(queue);
  {
    Queue::Hold hold = queue.Lock();
    queue.Finish(hold);
  }
  std::string taken;
  ASSERT_TRUE(queue.Take(taken, 1h));
  EXPECT_EQ(taken, "abcd");
  EXPECT_FALSE(queue.Pending().load());
  // The giver has room now; whether the taker had ended by then depends on
  // when it looked, so only the end is checked.
  ASSERT_EQ(giver.wait_for(kStuck), std::future_status::ready);
  (void)giver.get();
  EXPECT_FALSE(queue.Take(taken, 1h));
  EXPECT_TRUE(queue.Drained().load());
  Queue::Hold hold = queue.Lock();
  EXPECT_FALSE(queue.Taking(hold)) << "givers now write for themselves";
  queue.WaitForRoom(hold);  // past the limit, but no taker to wait for
}

TEST(TextQueue, TheTakerIsWokenByABatchsWorthOrAnUrgentTextAndOtherwiseByItsPeriod) {
  struct Case {
    const char* name;
    std::string text;
    bool urgent;
    std::chrono::milliseconds period;
  };
  const Case cases[] = {
      {"a batch's worth", "12345678", false, std::chrono::hours(1)},
      {"an urgent text", "1", true, std::chrono::hours(1)},
      {"less, at the period", "1", false, 10ms},
  };
  for (const Case& c : cases) {
    Queue queue(64, 8);
    std::future<std::string> taker = std::async(std::launch::async, [&queue, &c] {
      std::string taken;
      return queue.Take(taken, c.period) ? taken : std::string("(ended)");
    });
    Give(queue, c.text, c.urgent);
    ASSERT_EQ(taker.wait_for(kStuck), std::future_status::ready) << c.name;
    EXPECT_EQ(taker.get(), c.text) << c.name;
  }
}

TEST(TextQueue, WithoutAPeriodTheTakerWaitsForABatchsWorth) {
  Queue queue(64, 8);
  std::future<std::string> taker = std::async(std::launch::async, [&queue] {
    std::string taken;
    return queue.Take(taken) ? taken : std::string("(ended)");
  });
  Give(queue, "1234");
  EXPECT_EQ(taker.wait_for(kWatch), std::future_status::timeout) << "taken before a batch's worth";
  Give(queue, "5678");
  ASSERT_EQ(taker.wait_for(kStuck), std::future_status::ready);
  EXPECT_EQ(taker.get(), "12345678");
}

}  // namespace
