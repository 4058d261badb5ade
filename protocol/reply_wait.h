// The reply slot's lock and the worker's sleep under it, made of the
// platform's own primitives (protocol/<platform>/reply_wait.cpp): on Windows
// its slim reader/writer lock and condition variable, which wake a sleeping
// worker without the threads library's semaphores (under Wine each of those
// is a request to the Wine server, twice a reply); elsewhere the standard
// library's.
#pragma once

#include <chrono>
#include <mutex>

// The one lock of the reply slot, for std::unique_lock.
struct ReplySlotLock {
  void lock();
  void unlock();
};

using ReplySlotHold = std::unique_lock<ReplySlotLock>;

// With the lock held: lets go of it, sleeps until ReplySlotWakeAll() or
// `deadline`, and takes it again. It may return sooner, as a condition
// variable may: the caller looks again.
void ReplySlotSleep(ReplySlotHold& hold, std::chrono::steady_clock::time_point deadline);

// Wakes every thread in ReplySlotSleep; with the lock held or after letting
// it go.
void ReplySlotWakeAll();

// Whether a waiter may spin for a moment instead of sleeping: only when the
// program may run on more than one core, so the reader it waits for runs
// beside it, and only where a sleep can end shortly before a given moment
// (not on Windows).
bool ReplySlotMaySpin();
