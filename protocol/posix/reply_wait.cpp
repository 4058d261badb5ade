// The reply slot's lock and sleep on POSIX systems: the standard library's
// mutex and condition variable.
#include "protocol/reply_wait.h"

#include <sched.h>

#include <condition_variable>

namespace {

std::mutex g_lock;
std::condition_variable g_woken;  // slept on under g_lock

}  // namespace

void ReplySlotLock::lock() { g_lock.lock(); }

void ReplySlotLock::unlock() { g_lock.unlock(); }

void ReplySlotSleep(ReplySlotHold&, std::chrono::steady_clock::time_point deadline) {
  // The caller's hold is g_lock's: lent to the wait, handed back held.
  std::unique_lock<std::mutex> held(g_lock, std::adopt_lock);
  g_woken.wait_until(held, deadline);
  held.release();
}

void ReplySlotWakeAll() { g_woken.notify_all(); }

bool ReplySlotMaySpin() {
  // The cores this process may run on, not those the machine has: a run
  // held to one core by its affinity never spins.
  static const bool maySpin = [] {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    return sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 1;
  }();
  return maySpin;
}
