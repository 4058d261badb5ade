// Which devices exist on POSIX systems: a device exists when stat() finds it.
#include "cli/port_list.h"

#include "link/port_names.h"

#include <sys/stat.h>

#include <cstring>

const char kDeviceArgumentExample[] = "a path like /dev/ttyACM0, or COM0 to COM59";

bool DevicePresent(const char* device) {
  struct stat info {};
  return stat(device, &info) == 0;
}

std::vector<PresentPort> PresentPorts() {
  std::vector<PresentPort> ports;
  for (int n = 0; n < kPortCount; ++n) {
    char device[256];
    if (PortName(n, device, sizeof device) && DevicePresent(device)) ports.push_back({n, device});
  }
  return ports;
}
