// One update from the command line. The worker runs on its own thread as it
// does under the window; this thread only waits for it to end or for Ctrl-C.
// On Ctrl-C the run is abandoned through the core (AbandonWorker), so the
// worker itself stops sending, closes the port and ends; the program then
// exits 130.
#include "cli/flash_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/json_output.h"
#include "cli/open_failures.h"
#include "cli/port_argument.h"
#include "cli/run_context.h"
#include "cli/run_outcome.h"
#include "cli/simulation.h"
#include "link/device_access.h"
#include "link/port_names.h"
#include "log/log.h"
#include "log/run_log.h"
#include "protocol/port_open.h"
#include "update/firmware_update.h"
#include "update/firmware_verify.h"
#include "update/update_worker.h"

namespace {

// The worker wakes from every wait at once when abandoned; the longest it can
// still take is a write to a stuck device (1 s) and the close (100 ms).
constexpr std::chrono::milliseconds kAbandonGrace{3000};

// The log goes to the run's file as well as to the terminal.
void CliLogSink(const char* text, std::size_t length) {
  RunLogWrite(text, length);
  ConsoleLog(text, length);
}

// Under --json: to the run's file and as JSON lines.
void JsonLogSink(const char* text, std::size_t length) {
  RunLogWrite(text, length);
  JsonLog(text, length);
}

// After a Ctrl-C as the run's file is written out, what a working disk
// needs for the last lines.
constexpr std::chrono::milliseconds kRunLogGrace{500};

// The run's file written out, after the run's outcome has been said: within
// kRunLogEndWait whatever its disk does (past it the last lines are given up
// and said to be missing). Ctrl-C, SIGTERM or SIGHUP meanwhile leaves the
// disk a moment, then ends the program with the run's `status`: the
// receiver's run is over, only the file's last lines are lost.
void EndRunLog(int status) {
  RunLogFinish();
  if (WaitForEndOrInterrupt(RunLogWrittenOut(), kRunLogEndWait) != 0 &&
      (WaitForEndOrInterrupt(RunLogWrittenOut(), kRunLogGrace) != 0 ||
       !RunLogWrittenOut().load(std::memory_order_acquire))) {
    ConsoleLastComplaint(
        "varnok-flash: interrupted while the run's log was written out; its last lines are "
        "missing\n");
    std::_Exit(status);
  }
  RunLogEnd();
}

int StatusOf(WorkerOutcome outcome) {
  switch (outcome) {
    case WorkerOutcome::kUpdated:
    case WorkerOutcome::kHoldsImage:
    case WorkerOutcome::kAlreadyCurrent: return kExitUpdated;
    case WorkerOutcome::kFailed:
    case WorkerOutcome::kNotVerified: return kExitFailed;
    case WorkerOutcome::kNotFound: return kExitNotFound;
  }
  return kExitFailed;
}

}  // namespace

int RunUpdate(const CliOptions& options) {
  std::string device;
  if (options.mode == CliMode::kOnePort && !DeviceForPortArgument(options.device, device)) {
    std::fprintf(stderr, "varnok-flash: no port '%s' (the ports are %s)\n", options.device.c_str(),
                 kComNumberRange);
    return kExitUsage;
  }

  // Before Ctrl-C is caught: nothing here may wait, and a refusal ends the
  // program at once.
  std::FILE* namedLog = nullptr;
  if (!options.logFile.empty()) {
    const NamedRunLog opened = OpenNamedRunLog(options.logFile, namedLog);
    if (opened == NamedRunLog::kNotRegular) {
      std::fprintf(stderr, "varnok-flash: --log FILE: not a regular file: %s\n", options.logFile.c_str());
      return kExitUsage;
    }
    if (opened == NamedRunLog::kHeld) {
      std::fprintf(stderr,
                   "varnok-flash: --log FILE: another varnok-flash is writing %s; name another file, or "
                   "wait for that run to end\n",
                   options.logFile.c_str());
      return kExitLogHeld;
    }
  }

  CatchInterrupts();
  if (options.mode == CliMode::kSimulate) {
    if (const int status = SimulationStart(); status != 0) return status;
    AllowStandInUpdates();  // the device is our own simulated receiver
  }

  // Under --json the console draws nothing and holds no line: the JSON lines
  // take the log's place on standard output, and the run's file still keeps
  // the log itself.
  ConsoleBegin(options.quiet || options.json, options.verbose);
  OpenFailuresBegin();
  if (options.json) JsonBegin(device, options.verify, options.skipCurrent);
  // A log that cannot be kept says so and the update goes on; a named file
  // that did not open is tried once more here, which says why.
  const RunLogContext context = RunContextOf(options, device);
  if (namedLog != nullptr)
    (void)RunLogBeginInFile(namedLog, options.logFile, context);
  else
    (void)RunLogBegin(options.logFile, context);
  SetLogSink(options.json ? JsonLogSink : CliLogSink);
  static WorkerEvents events;
  events.found = options.json ? [](const char* port, const char* found) {
    NoteReceiverFound(port, found);
    JsonFound(port, found);
  } : NoteReceiverFound;
  events.progress = options.json ? [](std::size_t done, std::size_t total) {
    NoteProgress(done, total);
    JsonProgress(done, total);
  } : [](std::size_t done, std::size_t total) {
    NoteProgress(done, total);
    ConsoleProgress(done, total);
  };
  events.openFailed = NoteOpenFailure;
  events.verified = options.json ? [](const VerifyOutcome& outcome) {
    NoteVerified(outcome);
    JsonVerify(outcome);
  } : NoteVerified;
  events.finished = NoteFinished;
  RunOutcomeBegin();
  SetWorkerEvents(&events);
  SetWorkerTask(options.verify                           ? WorkerTask::kVerify
                : options.skipCurrent && options.noReset ? WorkerTask::kUpdateUnlessCurrentNoReset
                : options.skipCurrent                    ? WorkerTask::kUpdateUnlessCurrent
                                                         : WorkerTask::kUpdate);

  (void)ClaimWorker();  // the one worker of this program
  std::atomic<bool> done{false};
  std::thread worker([&done, &device] {
    if (device.empty())
      UpdateWorkerMain();
    else
      UpdateWorkerOnDevice(device.c_str());
    done.store(true, std::memory_order_release);
    WakeWaitForEnd();
  });

  const int interrupted = WaitForEndOrInterrupt(done);
  if (interrupted != 0) {
    ConsoleInterrupted();
    // The file ends here, saying where: what the abandoned worker logs on
    // its way out (a failed reply, "Update not successful") would read as a
    // fault of the cable or the receiver.
    NoteScanEnd();
    const RunReach reach = RunReached();
    const std::string where = "Interrupted by " + InterruptionName(interrupted) + " " + reach.text + "\r\n";
    RunLogFinish(where.c_str());  // written out, within its bound, once the run has ended
    if (options.json) JsonReached(reach.text, reach.blocksDone, reach.blocks);
    const std::string said = "varnok-flash: interrupted " + reach.text +
                             "; the port is closed and the receiver keeps what the run had reached; "
                             "run again to finish\n";
    AbandonWorker();
    // A second Ctrl-C stops the waiting too. The worker and the output share
    // one grace: a stream that takes nothing must not keep the program alive.
    const auto graceEnd = std::chrono::steady_clock::now() + kAbandonGrace;
    const auto graceLeft = [graceEnd] {
      return std::max(
          std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd - std::chrono::steady_clock::now()),
          std::chrono::milliseconds(0));
    };
    if (WaitForEndOrInterrupt(done, graceLeft()) == 0) (void)WaitForEndOrInterrupt(ConsoleWritten(), graceLeft());
    if (!done.load(std::memory_order_acquire) || !ConsoleWritten().load(std::memory_order_acquire)) {
      ConsoleLastComplaint(
          done.load(std::memory_order_acquire)
              ? ("varnok-flash: interrupted " + reach.text +
                 "; the port is closed and the receiver keeps what the run had reached; the log's "
                 "last lines were not taken by its output\n")
                    .c_str()
              : ("varnok-flash: interrupted " + reach.text +
                 "; the worker did not stop, the port is released as the program ends\n")
                    .c_str());
      // _Exit runs no destructors: the run's file is written out here, its
      // last lines included.
      EndRunLog(interrupted);
      std::_Exit(interrupted);
    }
    worker.join();
    ConsoleEnd();
    SetLogSink(nullptr);
    if (options.json) JsonEnd(interrupted, RunOutcomeNow());
    if (options.mode == CliMode::kSimulate) SimulationStop();
    // Under --json too, as the README says; the station leaves its runs' lines
    // out and says it once for all.
    ConsoleComplain(said.c_str());
    EndRunLog(interrupted);
    return interrupted;
  }
  worker.join();
  // A pipe nobody reads or a terminal held by Ctrl-S takes the log's end
  // only when it takes anything again; until then Ctrl-C still ends the
  // program.
  ConsoleFlush();
  // A Ctrl-C just as the last lines go out leaves them the grace to do so.
  if (const int late = WaitForEndOrInterrupt(ConsoleWritten());
      late != 0 && (WaitForEndOrInterrupt(ConsoleWritten(), kAbandonGrace) != 0 ||
                    !ConsoleWritten().load(std::memory_order_acquire))) {
    ConsoleLastComplaint(
        "varnok-flash: interrupted; the update had ended, but the log's last lines were not taken "
        "by its output\n");
    EndRunLog(late);
    std::_Exit(late);
  }
  ConsoleEnd();
  SetLogSink(nullptr);
  NoteScanEnd();
  SetWorkerEvents(nullptr);
  const RunOutcome outcome = RunOutcomeNow();
  if (options.quiet && !outcome.finalLine.empty()) ConsoleSay((outcome.finalLine + "\r\n").c_str());
  int status = StatusOf(outcome.outcome);
  const std::string denied = DeniedDevice();
  // A device the user named says why it did not open, and a scan names a
  // device that another program held, -v or not (-v has said it already).
  const std::string failure = FirstOpenFailure(options.mode != CliMode::kOnePort);
  if (status == kExitNotFound && !options.verbose && !failure.empty()) ConsoleComplain(failure.c_str());
  if (status == kExitNotFound && !denied.empty()) {
    const std::string hint = "varnok-flash: no permission to open " + denied + "; " + PermissionFix(denied) + "\n";
    ConsoleComplain(hint.c_str());
  }
  if (options.mode == CliMode::kSimulate) status = SimulationVerdict(status, options.json, options.quiet);
  // The station tells a receiver it could not open from a device without one.
  const SerialErrorKind openFailure = status == kExitNotFound && options.mode == CliMode::kOnePort
                                          ? FirstOpenFailureKind()
                                          : SerialErrorKind::kNone;
  // A device that did not open may be the receiver: the status says why (a
  // refusal before another program's hold; a named device is one open).
  if (status == kExitNotFound) {
    if (!denied.empty())
      status = kExitNoPermission;
    else if (!FirstOpenFailure(true).empty())
      status = kExitBusy;
  }
  if (options.json) JsonEnd(status, outcome, openFailure);
  EndRunLog(status);
  return status;
}
