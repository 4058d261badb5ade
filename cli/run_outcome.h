// How a run ended, as the worker said it in its finished event: the outcome,
// the final line and the verdict of the run's verify. varnok-flash's exit status,
// --quiet's one line and the JSON result come from here, never from the
// log's text read back.
#pragma once

#include <optional>
#include <string>

#include "update/firmware_verify.h"
#include "update/worker_events.h"

struct RunOutcome {
  bool finished = false;  // the finished event came (false: abandoned before it)
  WorkerOutcome outcome = WorkerOutcome::kNotFound;
  std::string finalLine;                 // the log's final line, without its line end
  std::optional<VerifyVerdict> verdict;  // the run's verify, if one ended
};

// Forgets the last run; before the worker starts.
void RunOutcomeBegin();

// The worker's finished event.
void NoteFinished(WorkerOutcome outcome, const char* finalLine, const VerifyOutcome* verify);

// What the events have said so far; from any thread.
RunOutcome RunOutcomeNow();

// The one word of a verify's verdict: holds, differs or unfinished.
const char* VerdictWord(VerifyVerdict verdict);
