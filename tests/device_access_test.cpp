// The permission fix names what opens the device: the group that may read
// and write it, or, for a device only root may use, a udev rule.
#include "link/device_access.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// A group other than root's that this process may give its files: dialout
// under root, else the process's own group when it is not root's.
std::string GroupToGive(gid_t& gid) {
  if (geteuid() == 0) {
    if (const ::group* dialout = getgrnam("dialout")) {
      gid = dialout->gr_gid;
      return "dialout";
    }
    return {};
  }
  gid = getegid();
  const ::group* own = getgrgid(gid);
  if (gid == 0 || own == nullptr || own->gr_name == nullptr) return {};
  return own->gr_name;
}

TEST(PermissionFix, NamesTheDevicesGroupOnlyWhereThatGroupMayUseIt) {
  char dir[] = "/tmp/varnok-access-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string device = std::string(dir) + "/ttyACM0";
  std::FILE* file = std::fopen(device.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);

  gid_t gid = 0;
  const std::string group = GroupToGive(gid);
  const std::string join = "fix: sudo usermod -aG " + group + " \"$USER\", then log out and in again";
  struct Case {
    bool ownGroup;  // the file is given `group`; otherwise root's (where the test may)
    mode_t mode;
    bool joinFixes;  // joining the file's group would open it
  };
  const Case cases[] = {
      {true, 0660, true},
      {true, 0600, false},  // the group may not read and write it
      {true, 0640, false},
      {false, 0660, false},  // root's group: no group a user should join
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ownGroup) + " " + std::to_string(c.mode));
    if (c.ownGroup && group.empty()) continue;                      // no group to give
    if (!c.ownGroup && geteuid() != 0 && getegid() != 0) continue;  // cannot give root's group
    ASSERT_EQ(chown(device.c_str(), static_cast<uid_t>(-1), c.ownGroup ? gid : 0), 0);
    ASSERT_EQ(chmod(device.c_str(), c.mode), 0);
    const std::string fix = PermissionFix(device);
    if (c.joinFixes) {
      EXPECT_EQ(fix, join);
    } else {
      EXPECT_EQ(fix.find("usermod"), std::string::npos) << fix;
      EXPECT_NE(fix.find("udev rule"), std::string::npos) << fix;
    }
  }
  // A device that is gone gets the serial devices' usual group.
  unlink(device.c_str());
  rmdir(dir);
  EXPECT_EQ(PermissionFix(device), "fix: sudo usermod -aG dialout \"$USER\", then log out and in again");
}

}  // namespace
