// What the worker tells its front end, as values: the receiver it found, how
// far the run has come, a port that did not open and why, and how the run
// ended. The log tells a person the same in words; no front end reads it
// back to learn what happened.
#pragma once

#include <cstddef>
#include <string>

#include "protocol/port_open.h"

struct VerifyOutcome;  // update/firmware_verify.h

// How a worker run ended. kHoldsImage: a verify found the image there;
// kAlreadyCurrent: an update that skips a current receiver found it there and
// wrote nothing; kNotVerified: such an update's verify gave no verdict, and
// nothing was erased or written. A verify that found another image or could
// not finish is kFailed.
enum class WorkerOutcome { kUpdated, kFailed, kNotFound, kHoldsImage, kAlreadyCurrent, kNotVerified };

// Each is called on the worker's thread and may be left out (nullptr). None
// may wait for the front end's own thread: queue what it must show and return.
struct WorkerEvents {
  // The receiver is recognised on `port`, as the log names it ("COM3", or the
  // device's path), whose device is `device`; the run goes on there.
  void (*found)(const char* port, const char* device) = nullptr;
  // `done` of `total` image bytes written and read back (or, for a verify,
  // read back): once as the pass starts (0) and after each block.
  void (*progress)(std::size_t done, std::size_t total) = nullptr;
  // A port of the scan, or the named device, did not open. Without this
  // event the worker prints "COM%d not found or busy" on standard output.
  void (*openFailed)(const PortOpenFailure& failure) = nullptr;
  // The run is over: g_workerThread is clear, so the button may be given
  // back. `finalLine` is the log's final line, without its line end: logged
  // right after this event, or, where the verify's closing line stands last,
  // that line as it was logged. Front ends report the run's end from it.
  // `verify` is the run's verify (--verify, --skip-current), valid for the
  // call only; nullptr when the run had none.
  void (*finished)(WorkerOutcome outcome, const char* finalLine, const VerifyOutcome* verify) = nullptr;
  // A verify's outcome, as its closing line is logged.
  void (*verified)(const VerifyOutcome& outcome) = nullptr;
};

// Installed by the front end before it starts a worker; the events must live
// as long as any worker may run (nullptr: none). Loaded by the worker with
// acquire at each event.
void SetWorkerEvents(const WorkerEvents* events);

// "COM3 not found or busy", or with the device for a named one: the line a
// person reads for a port that did not open, without its line end.
std::string OpenFailureLine(const PortOpenFailure& failure);

// How far a block pass had come, from its progress event's bytes: "before
// the first block was written", "after 12 of 58 blocks were written and
// verified"; a verify's blocks are "checked".
std::string BlocksReachedText(std::size_t done, std::size_t total, bool verifyOnly = false);

// The worker's side.
void EmitFound(const char* port, const char* device);
void EmitProgress(std::size_t done, std::size_t total);
void EmitOpenFailure(const PortOpenFailure& failure);
void EmitVerified(const VerifyOutcome& outcome);
void EmitFinished(WorkerOutcome outcome, const char* finalLine, const VerifyOutcome* verify);
