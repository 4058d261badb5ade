// The worker's abandon: a front end ending the run (Ctrl-C, a closed window)
// tells every wait of the worker to end at once, and every open to open
// nothing.
#pragma once

#include <atomic>

// Set (release) by a front end that is ending the run, through
// AbandonWorker, and cleared by ClaimWorker as the next worker starts; read
// (acquire) by the worker's waits, which then end at once, and by the opens,
// which then open nothing.
extern std::atomic<bool> g_portAbandoned;
