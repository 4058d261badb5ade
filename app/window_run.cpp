// The worker's run as both windows start it.
#include "app/window_run.h"

#include <atomic>
#include <string>

#include "app/run_state.h"
#include "app/scan_hints.h"
#include "link/port_inspect.h"
#include "log/log.h"
#include "log/run_log.h"
#include "update/update_worker.h"

namespace {

// Worker threads from their claim to the end of their body: raised by the
// window's thread before the thread exists, lowered (release) by the worker
// as its body ends; read (acquire) by the window's thread when it closes, so
// the worker's last writes are seen.
std::atomic<int> g_workersAlive{0};
// Set once before the window is shown, read by the workers.
std::atomic<bool> g_simulated{false};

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

void WindowRunSimulated() { g_simulated.store(true); }

int WindowRunBody(const char* frontEnd, void (*finished)(WorkerOutcome outcome)) {
  const std::string named =
      std::string(frontEnd) + (g_simulated.load() ? ", --simulate: a simulated receiver on COM0" : "");
  const int run = RunLogBegin({}, {named, {}});
  RunStateBegin();
  ScanHintsBegin();
  const int status = UpdateWorkerMain();
  if (LastWorkerOutcome() == WorkerOutcome::kNotFound) ScanHintsLog();
  RunStateFinished();
  finished(LastWorkerOutcome());
  const std::string file = run != 0 ? RunLogPath() : std::string();
  RunLogEnd(run);
  // The view alone: the file it names is closed.
  if (!file.empty()) LogPrintf("This run's log is kept in %s\r\n", file.c_str());
  g_workersAlive.fetch_sub(1, std::memory_order_release);
  return status;
}

void WindowReceiverFound(const char* port, const char*) { RunLogDevice(DescribePort(port)); }
