// The worker's run as both windows start it: the claim of the worker, the
// count of worker threads alive, and the thread's body (the run's file, how
// far the run has come, the scan's hints).
#pragma once

#include "update/worker_events.h"

// Window's thread, before it starts a worker thread: claims the worker (false:
// one runs already) and counts the thread as alive from now on, so that the
// thread's own lowering of the count comes later.
bool WindowRunClaim();

// Window's thread: the claimed thread could not be made; the claim is given
// back.
void WindowRunNotStarted();

// True from the moment a window starts a worker until that thread has
// finished its last log call. Unlike g_workerThread, which the worker clears
// before its final line, this covers every touch of the window.
bool WorkerThreadAlive();

// The worker thread's body: the run's file, naming the window as
// `frontEnd`, the worker's scan, after a scan that found nothing the lines
// that say why a device did not open, and once the file is closed a line in
// the view naming it ("This run's log is kept in ..."). `finished` is the window's own
// notice of the run's end (queued, not waited for), told once the run's last
// line is logged and before its file closes. Returns the worker's status.
int WindowRunBody(const char* frontEnd, void (*finished)(WorkerOutcome outcome));

// --simulate: each run's file says its receiver is the simulated one. Before
// the window is shown.
void WindowRunSimulated();

// Both windows' found event: the run's file names the receiver's port and
// its USB identity.
void WindowReceiverFound(const char* port, const char* device);
