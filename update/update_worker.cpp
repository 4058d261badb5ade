// The update worker: scans COM0 to COM59 for the receiver by its GDL 90
// frames, runs the update on the first one found, reports the outcome.
#include "update/update_worker.h"

#include <cstdlib>
#include <cstring>

#include "link/current_port.h"
#include "link/frame_codec.h"
#include "log/log.h"
#include "protocol/message_decoder.h"
#include "update/firmware_update.h"
#include "varnok_settings.h"

std::atomic<bool> g_workerThread{false};
std::atomic<EnableButton> g_programButton{nullptr};

namespace {

std::atomic<WorkerOutcome> g_lastOutcome{WorkerOutcome::kNotFound};
std::atomic<bool> g_standInAllowed{false};  // set by a front end, read at the worker's start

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

// Listens up to one second; any counted frame recognises the receiver, so
// the listening stops at the first.
bool ReceiverHeard() {
  return WaitForFrame(std::chrono::steady_clock::now() + kListenTime);
}

bool ScanPorts() {
  for (int n = 0; n < kPortCount; ++n) {
    g_framesSeen.store(0);
    if (!OpenCurrentPort(n)) continue;
    LogPrintf("Checking COM%d... ", n);
    if (ReceiverHeard()) {
      LogPrintf("found a Varnok\r\n");
      LogPrintf("Varnok Update working on COM%d\r\n", n);
      return true;
    }
    LogPrintf("not Varnok\r\n");
    CloseCurrentPort();
  }
  return false;
}

bool ListenOnDevice(const char* device) {
  g_framesSeen.store(0);
  if (!OpenCurrentDevice(device)) return false;
  LogPrintf("Checking %s... ", device);
  if (ReceiverHeard()) {
    LogPrintf("found a Varnok\r\n");
    LogPrintf("Varnok Update working on %s\r\n", device);
    return true;
  }
  LogPrintf("not Varnok\r\n");
  CloseCurrentPort();
  return false;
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

void AbandonWorker() {
  g_portAbandoned.store(true, std::memory_order_release);
  WakeFrameWaiter();
  WakeReplyWaiter();
}

void AllowStandInUpdates() { g_standInAllowed.store(true); }

WorkerOutcome LastWorkerOutcome() { return g_lastOutcome.load(); }
