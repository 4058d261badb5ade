// The port table on POSIX systems: a device exists when stat() finds it; it
// can be opened when SerialOpen, the updater's own open, succeeds.
#include "cli/port_list.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/current_port.h"
#include "link/serial_port.h"

namespace {

// The reason part of SerialLastError's "Opening serial port '<name>': <reason>".
std::string OpenFailureReason(const std::string& error) {
  const std::size_t at = error.rfind("': ");
  return at == std::string::npos ? error : error.substr(at + 3);
}

std::string Row(const char* port, const char* device, const std::string& state) {
  char row[512];
  std::snprintf(row, sizeof row, "%-6s %-16s %s\n", port, device, state.c_str());
  return row;
}

}  // namespace

std::string PortTable() {
  std::string table = Row("port", "device", "state");
  for (int n = 0; n < kPortCount; ++n) {
    char port[16];
    std::snprintf(port, sizeof port, "COM%d", n);
    char device[256];
    if (!PortName(n, device, sizeof device)) {
      table += Row(port, "-", "no device path");
      continue;
    }
    struct stat info {};
    if (stat(device, &info) != 0) {
      table += Row(port, device, "not present");
      continue;
    }
    if (SerialChannel* channel = SerialOpen(device, kLineBaud)) {
      SerialClose(channel);
      table += Row(port, device, "can be opened");
      continue;
    }
    const std::string error = SerialLastError();
    table += Row(port, device, "cannot be opened: " + OpenFailureReason(error));
    if (!DeviceDeniedIn(error).empty()) table += Row("", "", PermissionFix(device));
  }
  return table;
}

std::string DeviceDeniedIn(const std::string& serialError) {
  const std::size_t open = serialError.find('\'');
  const std::size_t close = serialError.rfind("': ");
  if (open == std::string::npos || close == std::string::npos || close <= open) return {};
  if (OpenFailureReason(serialError) != std::strerror(EACCES)) return {};
  return serialError.substr(open + 1, close - open - 1);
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

bool DeviceForPortArgument(const std::string& argument, std::string& device) {
  const bool comName = argument.size() > 3 && argument.size() <= 5 &&
                       argument.compare(0, 3, "COM") == 0 &&
                       argument.find_first_not_of("0123456789", 3) == std::string::npos;
  if (!comName) {
    device = argument;
    return true;
  }
  char name[256];
  if (!PortName(std::atoi(argument.c_str() + 3), name, sizeof name)) return false;
  device = name;
  return true;
}
