// --list-ports: the serial devices that exist, what each is and whether it
// can be opened, with the fix when it cannot, as text or as JSON lines. What
// the system says of a device is link/'s (port_inspect.h, device_access.h);
// the help about a failed open is front/open_failure_help.h's.
#pragma once

#include <string>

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
