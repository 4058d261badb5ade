// Which devices exist and why they refuse, on POSIX systems: a device exists
// when stat() finds it; lacking permission is fixed by joining its group.
#include "cli/port_list.h"

#include "protocol/current_port.h"

#include <grp.h>
#include <sys/stat.h>

#include <cstring>

const char kDeviceArgumentExample[] = "a path like /dev/ttyACM0, or COM0 to COM59";

bool DevicePresent(const char* device) {
  struct stat info {};
  return stat(device, &info) == 0;
}

std::string PermissionFix(const std::string& device) {
  // Serial devices belong to one group (dialout on Debian-like systems);
  // membership is what lets a user open them.
  std::string group = "dialout";
  struct stat info {};
  if (stat(device.c_str(), &info) == 0) {
    const ::group* owner = getgrgid(info.st_gid);
    if (owner != nullptr && owner->gr_name != nullptr && std::strcmp(owner->gr_name, "root") != 0)
      group = owner->gr_name;
  }
  return "fix: sudo usermod -aG " + group + " \"$USER\", then log out and in again";
}

std::vector<PresentPort> PresentPorts() {
  std::vector<PresentPort> ports;
  for (int n = 0; n < kPortCount; ++n) {
    char device[256];
    if (PortName(n, device, sizeof device) && DevicePresent(device)) ports.push_back({n, device});
  }
  return ports;
}
