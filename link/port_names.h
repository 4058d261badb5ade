// Port numbers and the device paths they stand for: the platform's table
// (link/<platform>/port_names.cpp), or one a test puts in its place.
#pragma once

#include <cstddef>

constexpr int kPortCount = 60;  // COM0 to COM59

// Maps a port number to the device path to open; false if the number has none.
using PortNameTable = bool (*)(int number, char* name, std::size_t size);

// The platform's table.
bool PlatformPortName(int number, char* name, std::size_t size);

// Replaces the table, nullptr restores the platform's. For tests, which map
// numbers to pseudo-terminals; no user-facing option reaches it.
void SetPortNameTable(PortNameTable table);

// True while no test has put a table of its own in the platform's place.
bool PlatformPortTableInForce();

// The device path of port n under the table in force.
bool PortName(int number, char* name, std::size_t size);
