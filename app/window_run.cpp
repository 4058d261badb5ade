// The worker's run as both windows start it.
#include "app/window_run.h"

#include <atomic>

#include "app/run_state.h"
#include "app/scan_hints.h"
#include "link/port_inspect.h"
#include "log/run_log.h"
#include "update/update_worker.h"

namespace {

// Worker threads from their claim to the end of their body: raised by the
// window's thread before the thread exists, lowered (release) by the worker
// as its body ends; read (acquire) by the window's thread when it closes, so
// the worker's last writes are seen.
std::atomic<int> g_workersAlive{0};

}  // namespace

bool WindowRunClaim() {
  if (!ClaimWorker()) return false;
  g_workersAlive.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void WindowRunNotStarted() {
  g_workersAlive.fetch_sub(1, std::memory_order_acq_rel);
  g_workerThread.store(false);
}

bool WorkerThreadAlive() { return g_workersAlive.load(std::memory_order_acquire) > 0; }

int WindowRunBody(const char* frontEnd, void (*finished)(WorkerOutcome outcome)) {
  const int run = RunLogBegin({}, {frontEnd, {}});
  RunStateBegin();
  ScanHintsBegin();
  const int status = UpdateWorkerMain();
  if (LastWorkerOutcome() == WorkerOutcome::kNotFound) ScanHintsLog();
  RunStateFinished();
  finished(LastWorkerOutcome());
  RunLogEnd(run);
  g_workersAlive.fetch_sub(1, std::memory_order_release);
  return status;
}

void WindowReceiverFound(const char* port, const char*) { RunLogDevice(DescribePort(port)); }
