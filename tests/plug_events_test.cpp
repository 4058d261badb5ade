// Plug events on Linux: the wait ends for a pending blocked signal (left for
// the caller), for the limit, and, where udev runs, for a tty device added,
// but not for one that only changed.
#include "link/plug_events.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class BlockedSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    sigemptyset(&set_);
    sigaddset(&set_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  void TearDown() override {
    const timespec none{0, 0};
    while (sigtimedwait(&set_, nullptr, &none) > 0) {}
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  bool Pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGUSR1) == 1;
  }
  sigset_t set_{}, old_{};
};

TEST_F(BlockedSignal, WaitEndsAtTheLimitWithNothingElse) {
  const auto start = Clock::now();
  EXPECT_EQ(PlugEventsWait(nullptr, 50ms), PlugWake::kLimit);
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST_F(BlockedSignal, SignalPendingOrArrivingEndsTheWaitAndStaysPending) {
  pthread_kill(pthread_self(), SIGUSR1);
  EXPECT_EQ(PlugEventsWait(nullptr, std::nullopt), PlugWake::kOther);
  EXPECT_TRUE(Pending());
  const timespec none{0, 0};
  ASSERT_EQ(sigtimedwait(&set_, nullptr, &none), SIGUSR1);

  // Sent to the process while the wait sleeps, with no limit.
  std::thread sender([] {
    std::this_thread::sleep_for(100ms);
    kill(getpid(), SIGUSR1);
  });
  EXPECT_EQ(PlugEventsWait(nullptr, std::nullopt), PlugWake::kOther);
  sender.join();
  EXPECT_TRUE(Pending());
}

// Asks the kernel to announce the device again, as udev's trigger does.
bool Announce(const std::string& device, const char* action) {
  std::ofstream uevent("/sys/class/tty/" + device + "/uevent");
  uevent << action;
  uevent.flush();
  return static_cast<bool>(uevent);
}

TEST(PlugEvents, AnAddedTtyWakesTheWaitAndAChangedOneDoesNot) {
  PlugEvents* events = PlugEventsOpen();
  if (events == nullptr)
    GTEST_SKIP() << "udev is not running: start systemd-udevd (Debian's udev) to test plug events";
  if (!Announce("ttyS0", "change")) {
    PlugEventsClose(events);
    GTEST_SKIP() << "cannot write /sys/class/tty/ttyS0/uevent: run as root with a ttyS0 to test plug events";
  }
  EXPECT_EQ(PlugEventsWait(events, 1s), PlugWake::kLimit);
  ASSERT_TRUE(Announce("ttyS0", "add"));
  EXPECT_EQ(PlugEventsWait(events, 10s), PlugWake::kPlugged);
  // Taken: the next wait sleeps again.
  EXPECT_EQ(PlugEventsWait(events, 200ms), PlugWake::kLimit);
  PlugEventsClose(events);
}

}  // namespace
