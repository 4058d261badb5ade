// The reply slot's lock and sleep on Windows: a slim reader/writer lock and a
// condition variable of the system's own, which wake the worker without the
// threads library's semaphores.
#include "protocol/reply_wait.h"

#include <windows.h>

namespace {

SRWLOCK g_lock = SRWLOCK_INIT;
CONDITION_VARIABLE g_woken = CONDITION_VARIABLE_INIT;  // slept on under g_lock

}  // namespace

void ReplySlotLock::lock() { AcquireSRWLockExclusive(&g_lock); }

void ReplySlotLock::unlock() { ReleaseSRWLockExclusive(&g_lock); }

void ReplySlotSleep(ReplySlotHold&, std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return;
  // Rounded up, so a sleep never ends before its deadline; a far deadline
  // sleeps as long as one call may and the caller looks again.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  constexpr long long kLongest = INFINITE - 1;
  SleepConditionVariableSRW(&g_woken, &g_lock, static_cast<DWORD>(wait < kLongest ? wait : kLongest), 0);
}

void ReplySlotWakeAll() { WakeAllConditionVariable(&g_woken); }

bool ReplySlotMaySpin() {
  // Never here: the sleep before the spin counts whole milliseconds (and the
  // system's timer ticks are coarser still), so it would end at the reply
  // or past it; and under Wine the spinning worker took a core from the
  // reader and the Wine server: commands came later, not sooner.
  return false;
}
