// The group a test's locked stand-in device belongs to, as the permission
// fix names it.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <string>

namespace test {

// Under root the test drops its file rights and its files stay root's, whose
// group the fix never names, so it names dialout, the serial devices' group.
// A normal user's files get that user's own group.
inline std::string LockedDeviceGroup() {
  if (geteuid() == 0) return "dialout";
  const ::group* own = getgrgid(getegid());
  return own != nullptr && own->gr_name != nullptr ? own->gr_name : "dialout";
}

}  // namespace test
