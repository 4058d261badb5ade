// The worker's events to its front end.
#include "update/worker_events.h"

#include <atomic>
#include <cstdio>

#include "link/port_names.h"
#include "update/flash_blocks.h"

namespace {

// Set by the front end (release) before it starts a worker; loaded by the
// worker (acquire) at each event.
std::atomic<const WorkerEvents*> g_events{nullptr};

const WorkerEvents* Events() { return g_events.load(std::memory_order_acquire); }

}  // namespace

void SetWorkerEvents(const WorkerEvents* events) { g_events.store(events, std::memory_order_release); }

void EmitFound(const char* port, const char* device) {
  if (const WorkerEvents* e = Events(); e != nullptr && e->found != nullptr) e->found(port, device);
}

void EmitProgress(std::size_t done, std::size_t total) {
  if (const WorkerEvents* e = Events(); e != nullptr && e->progress != nullptr) e->progress(done, total);
}

void EmitOpenFailure(const PortOpenFailure& failure) {
  if (const WorkerEvents* e = Events(); e != nullptr && e->openFailed != nullptr) {
    e->openFailed(failure);
    return;
  }
  // Standard output, not the log: the window has no console to show it.
  std::printf("%s\r\n", OpenFailureLine(failure).c_str());
  std::fflush(stdout);
}

void EmitVerified(const VerifyOutcome& outcome) {
  if (const WorkerEvents* e = Events(); e != nullptr && e->verified != nullptr) e->verified(outcome);
}

std::string OpenFailureLine(const PortOpenFailure& failure) {
  return (failure.port >= 0 ? "COM" + std::to_string(failure.port) : PortUserName(failure.device)) +
         " not found or busy";
}

void EmitFinished(WorkerOutcome outcome, const char* finalLine, const VerifyOutcome* verify) {
  if (const WorkerEvents* e = Events(); e != nullptr && e->finished != nullptr)
    e->finished(outcome, finalLine, verify);
}

std::string BlocksReachedText(std::size_t done, std::size_t total, bool verifyOnly) {
  const char* what = verifyOnly ? "checked" : "written and verified";
  if (done == 0) return std::string("before the first block was ") + (verifyOnly ? "checked" : "written");
  const auto blocks = [](std::size_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; };
  return "after " + std::to_string(blocks(done)) + " of " + std::to_string(blocks(total)) + " blocks were " + what;
}
