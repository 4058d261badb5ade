// Port numbers and the device paths they stand for: the platform's table
// (link/<platform>/port_names.cpp), or one a test puts in its place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// The COM numbers a user may name beyond the table, and how: on Windows
// every number the system gives a port (up to 4096), on POSIX systems none.
extern const int kComNumberLimit;     // the highest COM number a name may carry
extern const char kComNumberRange[];  // "COM0 to COM59", for messages

// The device path of COM n beyond the table (n >= kPortCount) where the
// platform has one: "\\.\COM75" on Windows; false on POSIX systems.
bool PlatformPortNameBeyondTable(int number, char* name, std::size_t size);

// The COM name inside a spelling the platform takes for it: "COM12" from
// "COM12:" and "\\.\COM12" on Windows; the name itself on POSIX systems.
std::string_view PlatformBareComName(std::string_view name);

// The COM number a user's name for a port stands for: "COM12" in any case,
// and the platform's other spellings of it; no leading zeros. -1 for any
// other name, and for a number above kComNumberLimit.
int ComNumber(std::string_view name);

// The device path of COM n: the table's within it, the platform's beyond.
bool ComDevicePath(int number, char* name, std::size_t size);

// A device as users name it in messages: "COM5" for "COM5:" and "COM12" for
// "\\.\COM12" on Windows; any other device as it is.
std::string PortUserName(std::string_view device);
