// The current port: the one open serial port that the worker works with.
// protocol/port_open opens it, wired to the program's receive path.
#pragma once

#include <atomic>

#include "link/serial_port.h"

// Last port number passed to OpenCurrentPort. Worker thread only.
extern int g_currentPortNumber;

// The open channel, or nullptr. "Port open" everywhere means this is set.
// Written by the worker (release); read by the worker and, with acquire, by
// the reply wait and tests on other threads.
extern std::atomic<SerialChannel*> g_currentPort;

// Closes the current port. False if none was open.
bool CloseCurrentPort();
