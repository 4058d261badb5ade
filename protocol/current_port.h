// The current port: the one open serial port that the worker works with,
// opened with the program's receive path as its receiver.
#pragma once

#include <atomic>
#include <cstddef>

#include "link/port_names.h"
#include "link/serial_port.h"

// Last port number passed to OpenCurrentPort. Worker thread only.
extern int g_currentPortNumber;

// The open channel, or nullptr. "Port open" everywhere means this is set.
// Written by the worker (release); read by the worker and, with acquire, by
// the reply wait and tests on other threads.
extern std::atomic<SerialChannel*> g_currentPort;

// Set (release) by a front end that is ending the run (Ctrl-C), through
// AbandonWorker, and cleared by ClaimWorker as the next worker starts; read
// (acquire) by the worker's waits, which then end at once, and by the opens,
// which then open nothing.
extern std::atomic<bool> g_portAbandoned;

// Where "COM%d not found or busy" goes: standard output unless replaced
// (nullptr drops it). The command line keeps it off its log stream.
using OpenFailureReport = void (*)(const char* line);
void SetOpenFailureReport(OpenFailureReport report);

// Opens port n with OnRxBytes as its receiver and the reply wait's wake-up as
// its hang-up notifier, and logs "COM%d Opened". A new port starts with no
// frame counted and no reply in the slot.
bool OpenCurrentPort(int n);

// Opens the named device the same way, logging "<device> Opened".
bool OpenCurrentDevice(const char* device);

// Closes the current port. False if none was open.
bool CloseCurrentPort();
