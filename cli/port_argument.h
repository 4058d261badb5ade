// The --port names: what device a --port argument names, and what --port
// takes on this platform (cli/<platform>/port_argument.cpp), for the usage
// text.
#pragma once

#include <string>

// The device to open for a --port argument: "COM<n>" (in any case) names the
// device of port n, anything else is taken as the device's own name. False
// for a COM name outside the table ("COM60", "COM-1", "COM").
bool DeviceForPortArgument(const std::string& argument, std::string& device);

// What --port takes besides COM0 to COM59, for the usage text.
extern const char kDeviceArgumentExample[];
