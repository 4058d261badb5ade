// One update from the command line. The worker runs on its own thread as it
// does under the window; this thread only waits for it to end or for a signal.
// On Ctrl-C the run is abandoned through the core (AbandonWorker), so the
// worker itself stops sending, closes the port and ends; the program then
// exits 130.
#include "cli/flash_run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "cli/console.h"
#include "cli/port_list.h"
#include "cli/progress_bar.h"
#include "firmware/firmware_image.h"
#include "link/current_port.h"
#include "log/log.h"
#include "sim/sim_receiver.h"
#include "update/firmware_update.h"
#include "update/flash_blocks.h"
#include "update/update_worker.h"
#include "varnok_settings.h"

namespace {

using namespace std::chrono_literals;

// The worker wakes from every wait at once when abandoned; the longest it can
// still take is a write to a stuck device (1 s) and the close (100 ms).
constexpr std::chrono::milliseconds kAbandonGrace{3000};
constexpr std::chrono::milliseconds kSignalPoll{20};  // how soon the end of the worker is seen
static_assert(kExitInterrupted == 128 + SIGINT);
constexpr int kSimulatedPort = 0;  // COM0, the first USB CDC device, as a real receiver would be

std::string g_simulatedDevice;

bool SimulatedPortName(int number, char* name, std::size_t size) {
  if (number != kSimulatedPort) return false;
  const int written = std::snprintf(name, size, "%s", g_simulatedDevice.c_str());
  return written > 0 && static_cast<std::size_t>(written) < size;
}

// Waits until `done` is set or one of `signals` arrives, at most `limit`
// (none without it). Returns the signal, or 0 when the worker ended or the
// limit passed.
int WaitForEndOrSignal(const sigset_t& signals, const std::atomic<bool>& done,
                       std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(0ms);
  while (!done.load(std::memory_order_acquire) &&
         (!limit || std::chrono::steady_clock::now() < deadline)) {
    const timespec tick{0, std::chrono::nanoseconds(kSignalPoll).count()};
    const int caught = sigtimedwait(&signals, nullptr, &tick);
    if (caught > 0) return caught;
  }
  return 0;
}

int StatusOf(WorkerOutcome outcome) {
  switch (outcome) {
    case WorkerOutcome::kUpdated: return kExitUpdated;
    case WorkerOutcome::kFailed: return kExitFailed;
    case WorkerOutcome::kNotFound: return kExitNotFound;
  }
  return kExitFailed;
}

}  // namespace

int RunUpdate(const CliOptions& options) {
  std::string device;
  if (options.mode == CliMode::kPort && !DeviceForPortArgument(options.device, device)) {
    std::fprintf(stderr, "varnok-flash: no port '%s' (the ports are COM0 to COM%d)\n",
                 options.device.c_str(), kPortCount - 1);
    return kExitUsage;
  }

  // Blocked in every thread (the threads started below inherit the mask) and
  // taken only by sigtimedwait here, so no thread is cut off mid-command.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A reader of standard output that goes away must not end an update midway.
  signal(SIGPIPE, SIG_IGN);

  sim::SimOptions simOptions;
  simOptions.baud = kLineBaud;  // as fast as a real receiver, so the run looks like one
  sim::SimReceiver receiver(simOptions);
  if (options.mode == CliMode::kSimulate) {
    if (!receiver.Start()) {
      std::fprintf(stderr,
                   "varnok-flash: cannot open a pseudo-terminal for the simulated receiver\n");
      return kExitFailed;
    }
    g_simulatedDevice = receiver.DevicePath();
    SetPortNameTable(SimulatedPortName);
  }

  ConsoleBegin(options.quiet, options.verbose);
  SetLogSink(ConsoleLog);
  SetOpenFailureReport(ConsoleOpenFailure);
  g_updateProgress.store(ConsoleProgress, std::memory_order_release);

  g_portAbandoned.store(false, std::memory_order_release);
  g_workerThread.store(true);
  std::atomic<bool> done{false};
  std::thread worker([&done, &device] {
    if (device.empty())
      UpdateWorkerMain();
    else
      UpdateWorkerOnDevice(device.c_str());
    done.store(true, std::memory_order_release);
  });

  const int caught = WaitForEndOrSignal(signals, done);
  if (caught != 0) {
    ConsoleInterrupted();
    AbandonWorker();
    // A second signal stops the waiting too.
    (void)WaitForEndOrSignal(signals, done, kAbandonGrace);
    if (!done.load(std::memory_order_acquire)) {
      ConsoleComplain(
          "varnok-flash: interrupted; the worker did not stop, the port is released as the program "
          "ends\n");
      std::_Exit(128 + caught);
    }
    worker.join();
    ConsoleComplain(
        "varnok-flash: interrupted; the port is closed and the receiver keeps what the run had "
        "reached\n");
    return 128 + caught;  // kExitInterrupted for SIGINT
  }
  worker.join();
  ConsoleEnd();
  SetLogSink(nullptr);
  g_updateProgress.store(nullptr, std::memory_order_release);
  int status = StatusOf(LastWorkerOutcome());
  const std::string denied = ConsoleDeniedDevice();
  if (status == kExitNotFound && !denied.empty()) {
    const std::string hint =
        "varnok-flash: no permission to open " + denied + "; " + PermissionFix(denied) + "\n";
    ConsoleComplain(hint.c_str());
  }

  if (options.mode == CliMode::kSimulate) {
    const bool reset = receiver.Stats().resets > 0;
    receiver.Stop();
    SetPortNameTable(nullptr);
    const bool holds = receiver.HoldsImage(g_image);
    std::string verdict = "Simulated Varnok: its flash ";
    if (holds)
      verdict += "holds the firmware image " + std::string(kFirmwareVersion) + " (" +
                 WithThousands(g_image.size()) + " bytes)" +
                 (reset ? " and it has reset into it\n" : ", but it was not reset\n");
    else
      verdict += "does not hold the firmware image " + std::string(kFirmwareVersion) + "\n";
    ConsoleSay(verdict.c_str());
    if (!holds && status == kExitUpdated) status = kExitFailed;
  }
  return status;
}
