// The update worker: scans COM0 to COM59 for the receiver by its GDL 90
// frames, runs the update on the first one found, reports the outcome.
#include "update/update_worker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "link/port_inspect.h"
#include "link/port_names.h"
#include "link/receiver_usb_id.h"
#include "log/log.h"
#include "protocol/abandon.h"
#include "protocol/current_port.h"
#include "protocol/port_open.h"
#include "protocol/receive_path.h"
#include "protocol/reply_slot.h"
#include "update/firmware_update.h"
#include "update/firmware_verify.h"
#include "update/image_confirm.h"
#include "update/worker_events.h"
#include "varnok_settings.h"

std::atomic<bool> g_workerThread{false};

namespace {

// Stored by the worker as it finishes; read by LastWorkerOutcome once the
// worker's function has returned (on its own thread, or after a join).
std::atomic<WorkerOutcome> g_lastOutcome{WorkerOutcome::kNotFound};
// Set by a front end before it starts the worker, read at the worker's start.
std::atomic<bool> g_standInAllowed{false};
std::atomic<WorkerTask> g_task{WorkerTask::kUpdate};  // as g_standInAllowed

// A made-up image must never reach a real receiver by accident.
bool StandInRefused() {
  if (!kStandInFirmware || g_standInAllowed.load() || g_task.load() == WorkerTask::kVerify) return false;
  const char* allow = std::getenv("VARNOK_ALLOW_STANDIN");
  if (allow != nullptr && std::strcmp(allow, "1") == 0) return false;
  LogPrintf(
      "This build carries a stand-in image, not Varnok firmware: it updates only a simulated "
      "receiver\r\n");
  return true;
}

// Listens up to one second on the port just opened (shown as `name`, its
// device `device`); a frame with a right check sequence recognises the
// receiver, so the listening stops at the first. Closes the port if none
// comes or the run is abandoned.
bool RecogniseReceiver(const char* name, const char* device) {
  LogPrintf("Checking %s... ", name);
  if (WaitForFrame(std::chrono::steady_clock::now() + kListenTime)) {
    LogPrintf("found a Varnok\r\n");
    LogPrintf("Varnok Update working on %s\r\n", name);
    EmitFound(name, device);
    return true;
  }
  // Cut short by the front end, the listen has heard too little to say what
  // is on the port.
  LogPrintf(g_portAbandoned.load(std::memory_order_acquire) ? "\r\n" : "not Varnok\r\n");
  CloseCurrentPort();
  return false;
}

std::string ComName(int n) { return "COM" + std::to_string(n); }

// A device that says on USB that it is something else than the receiver is
// not opened, whatever it would stream. Only a build that names the
// receiver's USB ID looks: the others ask the table for each name once, as
// they open the port.
bool PassedOver(int n) {
  char device[256];
  if (ReceiverUsbId().empty() || !PortName(n, device, sizeof device) || !DevicePresent(device)) return false;
  const PortIdentity identity = InspectPort(device);
  if (ReceiverUsbIdVerdict(identity) != UsbIdVerdict::kOther) return false;
  // Windows' device names are the COM names again ("COM3:", "\\.\COM12").
  const std::string name = ComName(n);
  const std::string shown = std::strstr(device, name.c_str()) != nullptr ? name : name + " (" + device + ")";
  LogPrintf("Passing over %s: %s\r\n", shown.c_str(), PassedOverReason(identity).c_str());
  return true;
}

bool ScanPorts() {
  for (int n = 0; n < kPortCount; ++n) {
    if (PassedOver(n) || !OpenCurrentPort(n)) continue;
    const std::string name = ComName(n);
    char device[256];
    if (!PortName(n, device, sizeof device)) device[0] = '\0';
    if (RecogniseReceiver(name.c_str(), device)) return true;
  }
  return false;
}

bool ListenOnDevice(const char* device) {
  return OpenCurrentDevice(device) && RecogniseReceiver(PortUserName(device).c_str(), device);
}

// The run's verify, if it had one, for the finished event. The running
// worker's alone: taken out before g_workerThread lets the next one start.
std::optional<VerifyOutcome> g_runVerify;

void FinishWorker(WorkerOutcome outcome) {
  const std::optional<VerifyOutcome> runVerify = std::exchange(g_runVerify, std::nullopt);
  g_workerThread.store(false);
  g_lastOutcome.store(outcome);
  const VerifyOutcome* verify = runVerify ? &*runVerify : nullptr;
  const std::string line = FinalLine(outcome, verify);
  // A verify's closing line is the run's last where no line follows it.
  EmitFinished(outcome, line.empty() && verify != nullptr ? verify->closingLine.c_str() : line.c_str(), verify);
  if (!line.empty()) LogPrintf("%s\r\n", line.c_str());
}

WorkerOutcome UpdateUnlessCurrent(bool resetCurrent) {
  const VerifyOutcome& verify = g_runVerify.emplace(RunFirmwareVerify(true));
  switch (verify.verdict) {
    case VerifyVerdict::kHolds:
      // Read back and approved by the receiver. An update cut short between
      // its last read-back and its reset leaves a unit just like this, so it
      // gets the reset that update would have sent, and runs what it holds.
      if (resetCurrent) {
        char line[96];
        std::snprintf(line, sizeof line, "Issuing cpu reset command, so that Varnok runs firmware %s",
                      kFirmwareVersion);
        ResetReceiver(ImageChecksum(), line);
      }
      return WorkerOutcome::kAlreadyCurrent;
    case VerifyVerdict::kUnfinished:
      // Nothing is known of what it holds: a good unit on a bad line would
      // be erased and then not written. It is left as it is.
      return WorkerOutcome::kNotVerified;
    case VerifyVerdict::kDiffers: break;
  }
  return RunFirmwareUpdate() ? WorkerOutcome::kUpdated : WorkerOutcome::kFailed;
}

WorkerOutcome RunTask() {
  switch (g_task.load()) {
    case WorkerTask::kVerify:
      return g_runVerify.emplace(RunFirmwareVerify()).verdict == VerifyVerdict::kHolds ? WorkerOutcome::kHoldsImage
                                                                                       : WorkerOutcome::kFailed;
    case WorkerTask::kUpdateUnlessCurrent: return UpdateUnlessCurrent(true);
    case WorkerTask::kUpdateUnlessCurrentNoReset: return UpdateUnlessCurrent(false);
    case WorkerTask::kUpdate: break;
  }
  return RunFirmwareUpdate() ? WorkerOutcome::kUpdated : WorkerOutcome::kFailed;
}

int RunWorker(bool found) {
  WorkerOutcome outcome = WorkerOutcome::kNotFound;
  if (found) {
    outcome = RunTask();
    CloseCurrentPort();
  }
  FinishWorker(outcome);
  return 0;
}

// A worker's start, whichever way it finds the receiver: the opens' failures
// go to the front end as events, and a stand-in build refuses a real device.
// False when the run has ended already.
bool BeginWorker() {
  SetOpenFailureReport(EmitOpenFailure);
  if (StandInRefused()) {
    FinishWorker(WorkerOutcome::kFailed);
    return false;
  }
  LogPrintf("\r\nLooking up Varnok..\r\n");
  return true;
}

}  // namespace

std::string FinalLine(WorkerOutcome outcome, const VerifyOutcome* verify) {
  switch (outcome) {
    case WorkerOutcome::kNotFound: return "Varnok not found";
    case WorkerOutcome::kUpdated: return "Update successful";
    case WorkerOutcome::kAlreadyCurrent:
      return std::string("Update not needed: Varnok already holds firmware ") + kFirmwareVersion;
    case WorkerOutcome::kHoldsImage: return {};  // the verify's own line is the last
    case WorkerOutcome::kFailed:
      return g_task.load() != WorkerTask::kVerify ? "Update not successful" : std::string();
    case WorkerOutcome::kNotVerified:
      return "Varnok not verified, so not written" +
             (verify != nullptr ? ": " + UnfinishedReason(*verify) : std::string());
  }
  return {};
}

int UpdateWorkerMain() { return BeginWorker() ? RunWorker(ScanPorts()) : 0; }

int UpdateWorkerOnDevice(const char* device) { return BeginWorker() ? RunWorker(ListenOnDevice(device)) : 0; }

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

void SetWorkerTask(WorkerTask task) { g_task.store(task); }

WorkerOutcome LastWorkerOutcome() { return g_lastOutcome.load(); }
