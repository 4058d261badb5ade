// The port list: the serial devices that exist, what each is and whether it
// can be opened, with the fix when it cannot; and the --port names. The list
// and the --port names are in port_list.cpp; what depends on the platform is
// in cli/<platform>/port_access.cpp and cli/<platform>/port_inspect.cpp.
#pragma once

#include <string>
#include <vector>

#include "link/port_inspect.h"
#include "link/device_access.h"
#include "link/serial_port.h"

// The list as text. By default the devices that exist, each opened and closed
// again to see, with their other names and USB identity; a summary line when
// there is none. With `all`, one row for each COM number of the table in
// force, present or not.
std::string PortTable(bool all = false);

// The same list as JSON lines (--list-ports --json): one "port" object per
// device (per row of the table with `all`), then one "ports" object that
// counts them and names the udev rule installed for the receiver.
std::string PortTableJson(bool all = false);

// The line saying that no udev rule for the receiver is installed, and how
// to get one; empty where one is, or where the platform has none.
std::string UdevRuleNote();

// The device to open for a --port argument: "COM<n>" (in any case) names the
// device of port n, anything else is taken as the device's own name. False
// for a COM name outside the table ("COM60", "COM-1", "COM").
bool DeviceForPortArgument(const std::string& argument, std::string& device);

// What --port takes besides COM0 to COM59, for the usage text.
extern const char kDeviceArgumentExample[];
