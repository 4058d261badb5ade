// The benchmark's runs: the log captured without allocating, its moments,
// and one update or verify on the simulated receiver or an outside device.
#include "bench/update_runs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bench/figures.h"
#include "bench/line_floor.h"
#include "firmware/firmware_image.h"
#include "log/log.h"
#include "protocol/messages.h"
#include "protocol/port_open.h"
#include "update/firmware_update.h"
#include "update/flash_blocks.h"
#include "update/update_worker.h"

// Every C++ allocation in the process, so a run against an outside receiver
// (nothing else in the process) shows what the update itself allocates.
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size != 0 ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace bench {

const std::span<const uint8_t> kEmbedded{kFirmwareImage, kFirmwareImageSize};

namespace {

// --- The log, captured without allocating, with the moments that matter ----

constexpr std::size_t kLogCapacity = 1 << 20;
char g_logText[kLogCapacity];
std::size_t g_logLength = 0;

struct Marks {
  Clock::time_point checking, found, start, end;
  uint64_t allocationsAtStart = 0, allocationsAtEnd = 0;
};
Marks g_marks;
sim::SimReceiver* g_trafficOnListen = nullptr;  // its traffic starts as the worker listens

bool Begins(const char* text, std::size_t length, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

// Runs under the log lock, on the worker or the reader thread.
void CaptureLog(const char* text, std::size_t length) {
  const Clock::time_point now = Clock::now();
  const std::size_t take = std::min(length, kLogCapacity - g_logLength);
  std::memcpy(g_logText + g_logLength, text, take);
  g_logLength += take;
  if (Begins(text, length, "Checking ")) {
    g_marks.checking = now;
    if (g_trafficOnListen != nullptr) g_trafficOnListen->SetTraffic(true);
  } else if (Begins(text, length, "found a Varnok")) {
    g_marks.found = now;
  } else if (Begins(text, length, "Updated firmware was sent") || Begins(text, length, "Varnok holds firmware")) {
    // ...and returns right after this line.
    g_marks.end = now;
    g_marks.allocationsAtEnd = g_allocations.load();
  }
}

// The worker's found event: RunFirmwareUpdate is called right after it...
void MarkFound(const char*, const char*) {
  g_marks.start = Clock::now();
  g_marks.allocationsAtStart = g_allocations.load();
}

void IgnoreOpenFailure(const PortOpenFailure&) {}

const WorkerEvents kBenchEvents{MarkFound, nullptr, IgnoreOpenFailure, nullptr};

void ResetCapture() {
  g_logLength = 0;
  g_marks = {};
}

// The run's figures from the marks; the log kept if it failed.
RunResult FinishRun(bool ok) {
  RunResult result;
  result.ok = ok;
  result.wall = Seconds(g_marks.end - g_marks.start);
  result.allocations = g_marks.allocationsAtEnd - g_marks.allocationsAtStart;
  if (!result.ok) result.log.assign(g_logText, g_logLength);
  return result;
}

// Starts `receiver` quiet until the worker listens, so the first frame on the
// port is known.
void StartQuiet(sim::SimReceiver& receiver) {
  if (!receiver.Start()) {
    std::fprintf(stderr, "update_bench: cannot open a pseudo-terminal\n");
    std::exit(2);
  }
  g_trafficOnListen = &receiver;
  ResetCapture();
}

}  // namespace

void BeginRuns() {
  SetLogSink(CaptureLog);
  SetWorkerEvents(&kBenchEvents);
}

RunResult RunOnSim(sim::SimOptions options, std::span<const uint8_t> image) {
  options.traffic = false;
  sim::SimReceiver receiver(options);
  StartQuiet(receiver);
  g_image = image;
  AllowStandInUpdates();  // the device is the benchmark's own simulated receiver
  UpdateWorkerOnDevice(receiver.DevicePath().c_str());
  g_image = kEmbedded;
  g_trafficOnListen = nullptr;
  RunResult result = FinishRun(LastWorkerOutcome() == WorkerOutcome::kUpdated && receiver.HoldsImage(image));
  result.stats = receiver.Stats();
  result.recognition = Seconds(g_marks.found - result.stats.firstFrameSent);
  receiver.Stop();
  return result;
}

RunResult RunOnDevice(const std::string& device, std::span<const uint8_t> image) {
  ResetCapture();
  g_image = image;
  UpdateWorkerOnDevice(device.c_str());
  g_image = kEmbedded;
  RunResult result = FinishRun(LastWorkerOutcome() == WorkerOutcome::kUpdated);
  result.recognition = Seconds(g_marks.found - g_marks.checking);
  return result;
}

RunResult VerifyOnSim(sim::SimOptions options) {
  options.traffic = false;
  sim::SimReceiver receiver(options);
  receiver.SetFlash(kEmbedded);
  StartQuiet(receiver);
  SetWorkerTask(WorkerTask::kVerify);
  UpdateWorkerOnDevice(receiver.DevicePath().c_str());
  SetWorkerTask(WorkerTask::kUpdate);
  g_trafficOnListen = nullptr;
  const sim::SimStats stats = receiver.Stats();
  RunResult result = FinishRun(LastWorkerOutcome() == WorkerOutcome::kHoldsImage &&
                               stats.commandsByCode[kCmdReadChunk] + 1 == stats.commands && stats.confirms == 1 &&
                               stats.resets == 0);
  result.stats = stats;
  result.recognition = Seconds(g_marks.found - result.stats.firstFrameSent);
  receiver.Stop();
  return result;
}

void Require(const RunResult& run, const char* what) {
  if (run.ok) return;
  std::fprintf(stderr, "update_bench: the %s update did not succeed; its log:\n%s\n", what, run.log.c_str());
  std::exit(1);
}

double Floor(const RunResult& r) { return r.wall - r.stats.hostGapSeconds; }

double ByteFloor(const RunResult& r, int baud) { return ByteFloorSeconds(r.stats, baud); }

double GapPerCommandMicros(const RunResult& r) {
  return r.stats.hostGaps ? r.stats.hostGapSeconds / static_cast<double>(r.stats.hostGaps) * 1e6 : 0;
}

}  // namespace bench
