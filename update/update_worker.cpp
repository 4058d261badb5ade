// The update worker: scans COM0 to COM59 for the receiver by its GDL 90
// frames, runs the update on the first one found, reports the outcome.
#include "update/update_worker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "protocol/current_port.h"
#include "protocol/receive_path.h"
#include "protocol/reply_slot.h"
#include "update/firmware_update.h"
#include "varnok_settings.h"

std::atomic<bool> g_workerThread{false};
std::atomic<EnableButton> g_programButton{nullptr};

namespace {

// Stored by the worker as it finishes; read by LastWorkerOutcome once the
// worker's function has returned (on its own thread, or after a join).
std::atomic<WorkerOutcome> g_lastOutcome{WorkerOutcome::kNotFound};
// Set by a front end before it starts the worker, read at the worker's start.
std::atomic<bool> g_standInAllowed{false};

// A made-up image must never reach a real receiver by accident.
bool StandInRefused() {
  if (!kStandInFirmware || g_standInAllowed.load()) return false;
  const char* allow = std::getenv("VARNOK_ALLOW_STANDIN");
  if (allow != nullptr && std::strcmp(allow, "1") == 0) return false;
  LogPrintf(
      "This build carries a stand-in image, not Varnok firmware: it updates only a simulated "
      "receiver\r\n");
  return true;
}

// Listens up to one second on the port just opened (shown as `name`); a frame
// with a right check sequence recognises the receiver, so the listening stops
// at the first. Closes the port if none comes.
bool RecogniseReceiver(const char* name) {
  LogPrintf("Checking %s... ", name);
  if (WaitForFrame(std::chrono::steady_clock::now() + kListenTime)) {
    LogPrintf("found a Varnok\r\n");
    LogPrintf("Varnok Update working on %s\r\n", name);
    return true;
  }
  LogPrintf("not Varnok\r\n");
  CloseCurrentPort();
  return false;
}

bool ScanPorts() {
  for (int n = 0; n < kPortCount; ++n) {
    if (!OpenCurrentPort(n)) continue;
    char name[16];
    std::snprintf(name, sizeof name, "COM%d", n);
    if (RecogniseReceiver(name)) return true;
  }
  return false;
}

bool ListenOnDevice(const char* device) {
  return OpenCurrentDevice(device) && RecogniseReceiver(device);
}

int FinishWorker(bool found, bool updated) {
  g_workerThread.store(false);
  if (const EnableButton enable = g_programButton.load()) enable();
  g_lastOutcome.store(!found ? WorkerOutcome::kNotFound
                             : updated ? WorkerOutcome::kUpdated : WorkerOutcome::kFailed);
  if (!found)
    LogPrintf("Varnok not found\r\n");
  else if (updated)
    LogPrintf("Update successful\r\n");
  else
    LogPrintf("Update not successful\r\n");
  return 0;
}

int RunWorker(bool found) {
  bool updated = false;
  if (found) {
    updated = RunFirmwareUpdate();
    CloseCurrentPort();
  }
  return FinishWorker(found, updated);
}

}  // namespace

int UpdateWorkerMain() {
  if (StandInRefused()) return FinishWorker(true, false);
  LogPrintf("\r\nLooking up Varnok..\r\n");
  return RunWorker(ScanPorts());
}

int UpdateWorkerOnDevice(const char* device) {
  if (StandInRefused()) return FinishWorker(true, false);
  LogPrintf("\r\nLooking up Varnok..\r\n");
  return RunWorker(ListenOnDevice(device));
}

bool ClaimWorker() {
  if (g_workerThread.exchange(true)) return false;
  g_portAbandoned.store(false, std::memory_order_release);
  return true;
}

void AbandonWorker() {
  g_portAbandoned.store(true, std::memory_order_release);
  WakeFrameWaiter();
  WakeReplyWaiter();
}

void AllowStandInUpdates() { g_standInAllowed.store(true); }

WorkerOutcome LastWorkerOutcome() { return g_lastOutcome.load(); }
