// Whether this user may use a serial device, and what to do when not: one
// implementation per platform (link/posix, link/win32), for the command line
// and the window alike.
#pragma once

#include <string>

// Whether the device exists but this user lacks the right to open it for
// reading and writing. Looks without opening, so the device's lines are left
// alone.
bool DeviceRefusesPermission(const char* device);

// The one-line fix for a device that refuses permission: membership of its
// group (dialout on Debian-like systems) where that group may read and write
// it; for a device only root may use, the udev rule that gives it a group.
// Empty where the platform has no such fix.
std::string PermissionFix(const std::string& device);
