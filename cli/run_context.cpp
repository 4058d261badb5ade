// What varnok-flash tells a run's file beyond the log.
#include "cli/run_context.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "cli/console.h"
#include "cli/open_failures.h"
#include "link/port_inspect.h"
#include "link/port_names.h"
#include "link/serial_port.h"
#include "update/flash_blocks.h"

namespace {

// Written by the worker's events, read by the main thread once the worker
// has ended or been abandoned; reset by RunContextOf before the worker starts.
std::atomic<bool> g_found{false};
std::atomic<std::size_t> g_bytesDone{0};
std::atomic<std::size_t> g_bytesTotal{0};  // 0: the block pass has not begun
bool g_verifyOnly = false;                 // set before the worker starts
// The block pass under way reads back without writing: a verify, or the check
// that --skip-current runs first (cleared by its verify event). As g_found.
std::atomic<bool> g_checking{false};

// The scan's ports without a device, until NoteScanEnd writes them: the
// worker adds, the worker or the main thread (an interrupted run) writes.
std::mutex g_absentLock;
std::vector<int> g_absent;
bool g_scanEnded = false;

// What kind of failure a device that exists had, in a word or two.
const char* FailureWord(SerialErrorKind kind) {
  switch (kind) {
    case SerialErrorKind::kPermission: return "no permission";
    case SerialErrorKind::kBusy: return "busy";
    case SerialErrorKind::kNotFound: return "not found";
    case SerialErrorKind::kConfiguration: return "refused the serial line settings";
    case SerialErrorKind::kNone:
    case SerialErrorKind::kOther: break;
  }
  return "did not open";
}

// "COM0 to COM29, COM31, COM33, COM34, COM36 to COM59" from ascending numbers.
std::string PortRanges(const std::vector<int>& ports) {
  std::string text;
  for (std::size_t i = 0; i < ports.size();) {
    std::size_t last = i;
    while (last + 1 < ports.size() && ports[last + 1] == ports[last] + 1) ++last;
    if (!text.empty()) text += ", ";
    text += "COM" + std::to_string(ports[i]);
    if (last == i + 1) text += ", COM" + std::to_string(ports[last]);
    if (last > i + 1) text += " to COM" + std::to_string(ports[last]);
    i = last + 1;
  }
  return text;
}

std::size_t Blocks(std::size_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }

}  // namespace

RunLogContext RunContextOf(const CliOptions& options, const std::string& device) {
  g_found.store(false);
  g_bytesDone.store(0);
  g_bytesTotal.store(0);
  g_verifyOnly = options.verify;
  g_checking.store(options.verify || options.skipCurrent);
  {
    std::lock_guard<std::mutex> hold(g_absentLock);
    g_absent.clear();
    g_scanEnded = false;
  }
  RunLogContext context;
  context.frontEnd = "varnok-flash";
  switch (options.mode) {
    case CliMode::kOnePort: context.frontEnd += " --port " + options.device; break;
    case CliMode::kSimulate: context.frontEnd += " --simulate, a simulated receiver on COM0"; break;
    default: context.frontEnd += ", scanning COM0 to COM" + std::to_string(kPortCount - 1); break;
  }
  if (options.verify) context.frontEnd += " --verify";
  if (options.skipCurrent) context.frontEnd += " --skip-current";
  if (options.noReset) context.frontEnd += " --no-reset";
  if (options.json) context.frontEnd += " --json";
  if (!device.empty()) context.device = DescribePort(device);
  return context;
}

void NoteReceiverFound(const char* port, const char*) {
  g_found.store(true, std::memory_order_release);
  NoteScanEnd();
  RunLogDevice(DescribePort(port));
}

void NoteOpenFailure(const PortOpenFailure& failure) {
  const bool absent =
      failure.device[0] == '\0' || (failure.kind == SerialErrorKind::kNotFound && !DevicePresent(failure.device));
  if (absent && failure.port >= 0) {
    std::lock_guard<std::mutex> hold(g_absentLock);
    if (!g_scanEnded) g_absent.push_back(failure.port);
  } else {
    std::string text = failure.port >= 0 ? "COM" + std::to_string(failure.port) : PortUserName(failure.device);
    text += std::string(" ") + FailureWord(failure.kind);
    if (failure.reason[0] != '\0') text += std::string(": ") + failure.reason;
    RunLogNote(text);
  }
  ConsoleOpenFailure(failure, RecordOpenFailure(failure));
}

void NoteProgress(std::size_t done, std::size_t total) {
  g_bytesDone.store(done, std::memory_order_relaxed);
  g_bytesTotal.store(total, std::memory_order_release);
}

void NoteVerified(const VerifyOutcome&) {
  if (!g_verifyOnly) g_checking.store(false, std::memory_order_release);
}

void NoteScanEnd() {
  std::lock_guard<std::mutex> hold(g_absentLock);
  if (g_scanEnded) return;
  g_scanEnded = true;
  if (!g_absent.empty()) RunLogNote("No device at " + PortRanges(g_absent));
  g_absent.clear();
}

RunReach RunReached() {
  RunReach reach;
  const bool checking = g_checking.load(std::memory_order_acquire);
  const std::size_t total = g_bytesTotal.load(std::memory_order_acquire);
  const std::size_t done = g_bytesDone.load(std::memory_order_relaxed);
  if (total == 0) {
    reach.text = !g_found.load(std::memory_order_acquire)
                     ? "during the scan, before a receiver was found"
                     : std::string("before the first block was ") + (checking ? "checked" : "written");
    return reach;
  }
  reach.writing = true;
  reach.blocksDone = Blocks(done);
  reach.blocks = Blocks(total);
  reach.text = BlocksReachedText(done, total, checking);
  return reach;
}

std::string InterruptionName(int status) {
  switch (status) {
    case kExitInterrupted: return "Ctrl-C";
    case kExitTerminated: return "SIGTERM";
    case kExitHangUp: return "SIGHUP";
    default: return "signal " + std::to_string(status - 128);
  }
}
