// The port table: COM numbers, their device paths, and whether each device
// can be opened, with the fix when permission is lacking.
#pragma once

#include <string>

// The table as text, one row per COM number, under the port name table in
// force. Each device that exists is opened and closed again to see.
std::string PortTable();

// The device named in a SerialLastError text whose reason is the lack of
// permission; empty for any other reason.
std::string DeviceDeniedIn(const std::string& serialError);

// The one-line fix for a device that cannot be opened for lack of
// permission: membership of its group (dialout on Debian-like systems).
std::string PermissionFix(const std::string& device);

// The device to open for a --port argument: "COM<n>" names the device of
// port n, anything else is taken as a path. False for a COM number outside
// the table.
bool DeviceForPortArgument(const std::string& argument, std::string& device);
