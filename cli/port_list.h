// The port table: COM numbers, their device paths, and whether each device
// can be opened, with the fix when permission is lacking. The table and the
// --port names are in port_list.cpp; what depends on the platform is in
// cli/<platform>/port_access.cpp.
#pragma once

#include <string>

// The table as text, one row per COM number, under the port name table in
// force. Each device that exists is opened and closed again to see.
std::string PortTable();

// The device to open for a --port argument: "COM<n>" names the device of
// port n, anything else is taken as the device's own name. False for a COM
// number outside the table.
bool DeviceForPortArgument(const std::string& argument, std::string& device);

// The reason part of SerialLastError's "Opening serial port '<name>': <reason>".
std::string OpenFailureReason(const std::string& serialError);

// What --port takes besides COM0 to COM59, for the usage text.
extern const char kDeviceArgumentExample[];

// Whether the device exists; one that exists may still refuse to be opened.
bool DevicePresent(const char* device);

// The one-line fix for a device that cannot be opened for lack of
// permission: membership of its group (dialout on Debian-like systems).
std::string PermissionFix(const std::string& device);
