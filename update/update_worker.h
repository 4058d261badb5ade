// The update worker: scans the ports for the receiver, runs the update on the
// first one found, and reports the outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "update/worker_events.h"

// Set by the front end's thread before it starts a worker (ClaimWorker);
// cleared by the worker at its end; read by the front end. Atomic, sequentially
// consistent. While set, no second worker is started.
extern std::atomic<bool> g_workerThread;

constexpr std::chrono::milliseconds kListenTime{1000};

// What the worker does with the receiver it finds: update it; only verify
// it; or verify it first and update it unless it holds the image already.
// One that holds it is sent the reset, as an update ends
// (kUpdateUnlessCurrent: its last update may have ended before its reset), or
// left running as it is (kUpdateUnlessCurrentNoReset: it was reset a moment
// ago). One whose verify gave no verdict is not written at all.
enum class WorkerTask { kUpdate, kVerify, kUpdateUnlessCurrent, kUpdateUnlessCurrentNoReset };

// Set by the front end before it starts the worker; read by the worker at its
// start. kUpdate until set.
void SetWorkerTask(WorkerTask task);

// The start of a worker, on the front end's thread just before it starts the
// worker's thread: false if a worker is running; otherwise sets
// g_workerThread and clears the last run's abandon, so the new run starts
// unabandoned and an AbandonWorker from now on reaches it.
bool ClaimWorker();

// The body of the worker thread: scan COM0 to COM59, update the first
// receiver found. Returns 0, the thread's exit code.
int UpdateWorkerMain();

// The same road on one named device instead of the scan.
int UpdateWorkerOnDevice(const char* device);

// Ends the running worker's run within moments, from any thread but a signal
// handler: sets g_portAbandoned and wakes the worker's waits. The worker sends
// nothing more, closes the port and finishes (as after a failed run, or as
// "Varnok not found" while it scans). The receiver keeps what the run reached.
void AbandonWorker();

// A build that embeds the stand-in image (kStandInFirmware) updates a device
// only when VARNOK_ALLOW_STANDIN=1 is in the environment or the front end has
// called this because the device is its own simulated receiver. Otherwise the
// worker logs why, ends as a failed run and opens no port. A verify writes
// nothing and reads any device. Set before the worker starts; read by the
// worker at its start.
void AllowStandInUpdates();

// Outcome of the last finished run (for front ends that report it further).
WorkerOutcome LastWorkerOutcome();

// The log's final line for `outcome` (for the task set now), without its line
// end; empty where the run's own last line stands as the final one. With the
// run's `verify`, a kNotVerified line says why.
std::string FinalLine(WorkerOutcome outcome, const VerifyOutcome* verify = nullptr);
