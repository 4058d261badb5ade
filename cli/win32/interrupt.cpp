// Ctrl-C on Windows: a console control handler, which Windows runs on a
// thread of its own, hands the event to the main thread's wait and returns,
// so the run ends as the main thread decides and not by the default handler.
#include "cli/interrupt.h"

#include <windows.h>

#include "front/exit_status.h"

namespace {

constexpr DWORD kEventPollMs = 20;  // how soon the end of the worker is seen

// Made by CatchInterrupts on the main thread before the handler is installed;
// signalled by the handler's thread, waited on by the main thread. An
// auto-reset event, so each event is taken once.
HANDLE g_interrupted = nullptr;
// The status the last event calls for: stored by the handler with release
// before it signals, loaded by the main thread with acquire after the wait.
std::atomic<int> g_status{0};
// Set by WakeWaitForEnd: the wait looks at its flag at once. Auto-reset.
HANDLE g_wake = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_status.store(kExitInterrupted, std::memory_order_release);
      SetEvent(g_interrupted);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_status.store(kExitHangUp, std::memory_order_release);
      SetEvent(g_interrupted);
      // The process ends when this handler returns: hold it here while the
      // main thread closes the port (Windows ends it after a few seconds).
      Sleep(INFINITE);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

void CatchInterrupts() {
  if (g_interrupted == nullptr) g_interrupted = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (g_wake == nullptr) g_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int WaitForEndOrInterrupt(const std::atomic<bool>& done, std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (!done.load(std::memory_order_acquire) && (!limit || std::chrono::steady_clock::now() < deadline)) {
    if (g_interrupted == nullptr || g_wake == nullptr) {
      Sleep(kEventPollMs);  // no event to wait on: the worker's end is still seen
      continue;
    }
    const HANDLE events[2] = {g_interrupted, g_wake};
    if (WaitForMultipleObjects(2, events, FALSE, kEventPollMs) == WAIT_OBJECT_0)
      return g_status.load(std::memory_order_acquire);
  }
  return 0;
}

void WakeWaitForEnd() {
  if (g_wake != nullptr) SetEvent(g_wake);
}
