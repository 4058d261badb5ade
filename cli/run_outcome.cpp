// How a run ended, from the worker's events.
#include "cli/run_outcome.h"

#include <mutex>

namespace {

// Written by the worker's events, read by the main thread once the worker has
// ended (or, abandoned, while it may still be ending); reset before it starts.
std::mutex g_lock;
RunOutcome g_outcome;

}  // namespace

void RunOutcomeBegin() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_outcome = {};
}

void NoteFinished(WorkerOutcome outcome, const char* finalLine, const VerifyOutcome* verify) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_outcome.finished = true;
  g_outcome.outcome = outcome;
  g_outcome.finalLine = finalLine;
  if (verify != nullptr) g_outcome.verdict = verify->verdict;
}

RunOutcome RunOutcomeNow() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_outcome;
}

const char* VerdictWord(VerifyVerdict verdict) {
  switch (verdict) {
    case VerifyVerdict::kHolds: return "holds";
    case VerifyVerdict::kDiffers: return "differs";
    case VerifyVerdict::kUnfinished: break;
  }
  return "unfinished";
}
