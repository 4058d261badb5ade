// Device permission on POSIX systems: serial devices belong to one group
// (dialout on Debian-like systems), and membership is what lets a user open
// them.
#include "link/device_access.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool DeviceRefusesPermission(const char* device) {
  struct stat info {};
  if (stat(device, &info) != 0) return false;
  // The rights the open would use (effective and file-system IDs), not the
  // real user's.
  return faccessat(AT_FDCWD, device, R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

std::string PermissionFix(const std::string& device) {
  std::string group = "dialout";
  struct stat info {};
  if (stat(device.c_str(), &info) == 0) {
    const ::group* owner = getgrgid(info.st_gid);
    if (owner != nullptr && owner->gr_name != nullptr && std::strcmp(owner->gr_name, "root") != 0)
      group = owner->gr_name;
  }
  return "fix: sudo usermod -aG " + group + " \"$USER\", then log out and in again";
}
