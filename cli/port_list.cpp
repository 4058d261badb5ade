// The port table and the --port names: every COM number of the table in
// force, whether its device exists and whether SerialOpen, the updater's own
// open, succeeds on it.
#include "cli/port_list.h"

#include <cstdio>
#include <cstdlib>

#include "link/current_port.h"
#include "link/serial_port.h"

namespace {

std::string Row(const char* port, const char* device, const std::string& state) {
  char row[512];
  std::snprintf(row, sizeof row, "%-6s %-16s %s\n", port, device, state.c_str());
  return row;
}

}  // namespace

std::string OpenFailureReason(const std::string& serialError) {
  const std::size_t at = serialError.rfind("': ");
  return at == std::string::npos ? serialError : serialError.substr(at + 3);
}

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
    if (!DevicePresent(device)) {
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
    if (SerialLastErrorKind() == SerialErrorKind::kPermission)
      table += Row("", "", PermissionFix(device));
  }
  return table;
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
