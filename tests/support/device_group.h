// What the permission fix says for a test's locked stand-in device.
#pragma once

#include <string>

namespace test {

// The stand-in is a file with no rights at all: its group may not read or
// write it either, so no group a user joins opens it, whether its group is
// root's (a root run drops its file rights, and its files stay root's) or the
// user's own. The fix names the udev rule that gives a device a group.
inline std::string LockedDeviceFixMark() { return "udev rule"; }

}  // namespace test
