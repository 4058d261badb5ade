// What the permission fix says for a test's locked stand-in device.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <string>

namespace test {

// Under root the test drops its file rights and its files stay root's, which
// no group a user joins opens: the fix names the udev rule. A normal user's
// files get that user's own group, which the fix names.
inline std::string LockedDeviceFixMark() {
  if (geteuid() == 0) return "udev rule";
  const ::group* own = getgrgid(getegid());
  return std::string("usermod -aG ") + (own != nullptr && own->gr_name != nullptr ? own->gr_name : "dialout") +
         " \"$USER\", then log out and in again";
}

}  // namespace test
