// Device permission on POSIX systems: serial devices belong to one group
// (dialout on Debian-like systems), and membership is what lets a user open
// them; a device only root may use needs a udev rule instead.
#include "link/device_access.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "varnok_settings.h"

namespace {

std::string JoinGroupFix(const char* group) {
  return std::string("fix: sudo usermod -aG ") + group + " \"$USER\", then log out and in again";
}

}  // namespace

bool DeviceRefusesPermission(const char* device) {
  struct stat info {};
  if (stat(device, &info) != 0) return false;
  // The rights the open would use (effective and file-system IDs), not the
  // real user's.
  return faccessat(AT_FDCWD, device, R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

std::string PermissionFix(const std::string& device) {
  struct stat info {};
  if (stat(device.c_str(), &info) != 0) return JoinGroupFix("dialout");
  const ::group* owner = getgrgid(info.st_gid);
  const bool groupMayUse = (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (groupMayUse && owner != nullptr && owner->gr_name != nullptr && std::strcmp(owner->gr_name, "root") != 0)
    return JoinGroupFix(owner->gr_name);
  // Root's own group, or a group without the right to read and write: no
  // group a user could join opens it. A udev rule gives it a group that does.
  if (kUsbVendorId[0] != '\0')
    return "fix: install the updater's package, which brings the Varnok's udev rule "
           "(70-varnok.rules), or copy the build's packaging/70-varnok.rules to /etc/udev/rules.d; "
           "then plug the receiver in again";
  return "fix: install the receiver maker's package, which brings its udev rule, then plug the "
         "receiver in again (joining a group does not open a device only root may use)";
}
