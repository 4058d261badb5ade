// Ctrl-C, SIGTERM and SIGHUP on POSIX systems: blocked in every thread (the
// threads started later inherit the mask) and taken by sigtimedwait on the
// main thread alone.
#include "cli/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include "front/exit_status.h"

namespace {

constexpr std::chrono::milliseconds kSignalPoll{20};  // how soon the end of the worker is seen
static_assert(kExitInterrupted == 128 + SIGINT && kExitTerminated == 128 + SIGTERM && kExitHangUp == 128 + SIGHUP);

// A wake of the main thread's wait, sent to it alone; never an interruption.
constexpr int kWakeSignal = SIGUSR1;

// Filled by CatchInterrupts on the main thread before any other thread
// starts; read by the main thread's waits and by WakeWaitForEnd.
sigset_t g_signals;
pthread_t g_mainThread;
bool g_caught = false;

}  // namespace

void CatchInterrupts() {
  sigemptyset(&g_signals);
  sigaddset(&g_signals, SIGINT);
  sigaddset(&g_signals, SIGTERM);
  sigaddset(&g_signals, SIGHUP);
  sigaddset(&g_signals, kWakeSignal);
  pthread_sigmask(SIG_BLOCK, &g_signals, nullptr);
  g_mainThread = pthread_self();
  g_caught = true;
  // A reader of standard output that goes away must not end an update midway.
  signal(SIGPIPE, SIG_IGN);
}

int WaitForEndOrInterrupt(const std::atomic<bool>& done, std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (!done.load(std::memory_order_acquire) && (!limit || std::chrono::steady_clock::now() < deadline)) {
    const timespec tick{0, std::chrono::nanoseconds(kSignalPoll).count()};
    const int caught = sigtimedwait(&g_signals, nullptr, &tick);
    if (caught > 0 && caught != kWakeSignal) return 128 + caught;
  }
  return 0;
}

void WakeWaitForEnd() {
  if (g_caught) (void)pthread_kill(g_mainThread, kWakeSignal);
}
