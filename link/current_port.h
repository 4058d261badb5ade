// The current port: the one open serial port that the worker works with.
#pragma once

#include <atomic>
#include <cstddef>

#include "link/serial_port.h"

constexpr int kPortCount = 60;  // COM0 to COM59

// Last port number passed to OpenCurrentPort. Worker thread only.
extern int g_currentPortNumber;

// The open channel, or nullptr. "Port open" everywhere means this is set.
// Written by the worker; read by the worker and (for tests) other threads.
extern std::atomic<SerialChannel*> g_currentPort;

// Set by a front end that is ending the run (Ctrl-C), through AbandonWorker,
// and cleared by it before it starts a worker; read (acquire) by the worker's
// waits, which then end at once, and by the opens, which then open nothing.
extern std::atomic<bool> g_portAbandoned;

// Maps a port number to the device path to open; false if the number has none.
using PortNameTable = bool (*)(int number, char* name, std::size_t size);

// The platform's table (link/<platform>/port_names.cpp).
bool PlatformPortName(int number, char* name, std::size_t size);

// Replaces the table, nullptr restores the platform's. For tests, which map
// numbers to pseudo-terminals; no user-facing option reaches it.
void SetPortNameTable(PortNameTable table);

// The device path of port n under the table in force.
bool PortName(int number, char* name, std::size_t size);

// Where "COM%d not found or busy" goes: standard output unless replaced
// (nullptr drops it). The command line keeps it off its log stream.
using OpenFailureReport = void (*)(const char* line);
void SetOpenFailureReport(OpenFailureReport report);

// Opens port n with OnRxBytes as its callback and logs "COM%d Opened".
bool OpenCurrentPort(int n);

// Opens the named device the same way, logging "<device> Opened".
bool OpenCurrentDevice(const char* device);

// Closes the current port. False if none was open.
bool CloseCurrentPort();
