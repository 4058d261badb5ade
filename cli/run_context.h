// What varnok-flash tells a run's file beyond the log: how it was started,
// the device with its USB identity, why ports did not open, and how far an
// interrupted run had come.
#pragma once

#include <cstddef>
#include <string>

#include "cli/arguments.h"
#include "log/run_log.h"
#include "update/worker_events.h"

// The header's front end and, for a named device or the simulated receiver,
// the device (`device` is the --port argument's device path, empty for a
// scan). Forgets what an earlier run noted.
RunLogContext RunContextOf(const CliOptions& options, const std::string& device);

// The worker's found event: the found port's device and identity go into the
// file.
void NoteReceiverFound(const char* port, const char* device);

// The worker's open-failure event: a device that exists and did not open gets
// a line in the run's file naming the failure's kind and the system's reason;
// the ports with no device are gathered for one line (NoteScanEnd). Then into
// the run's record (RecordOpenFailure) and to the console as
// ConsoleOpenFailure has them.
void NoteOpenFailure(const PortOpenFailure& failure);

// The worker's progress event, remembered for RunReached.
void NoteProgress(std::size_t done, std::size_t total);

// The worker's verify event: a --skip-current run's check is over, and any
// progress from now on is the update's writing.
void NoteVerified(const VerifyOutcome& outcome);

// The scan is over (a receiver found, or the run ending): the ports that had
// no device go into the file as one line, "# No device at COM0 to COM29,
// COM31 to COM59". Once a run; safe from any thread.
void NoteScanEnd();

// How far the run had come, as a person reads it: "during the scan, before a
// receiver was found", "before the first block was written", "after 12 of 58
// blocks were written and verified" (or "checked", for a verify).
struct RunReach {
  std::string text;
  bool writing = false;  // the block pass had begun; the counts below hold
  std::size_t blocksDone = 0;
  std::size_t blocks = 0;
};
RunReach RunReached();

// The name a person knows an interruption's status by: "Ctrl-C" for 130,
// "SIGTERM", "SIGHUP", or "signal N".
std::string InterruptionName(int status);
