// The port list and the --port names: the devices that exist (or every COM
// number of the table in force), whether SerialOpen, the updater's own open,
// succeeds on each, and what the system says of each.
#include "cli/port_list.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "protocol/current_port.h"
#include "link/serial_port.h"

namespace {

constexpr char kDetailIndent[] = "       ";  // under the device column

std::string Row(const char* port, const char* device, const std::string& state) {
  char row[512];
  std::snprintf(row, sizeof row, "%-6s %-16s %s\n", port, device, state.c_str());
  return row;
}

std::string ComName(int number) { return "COM" + std::to_string(number); }

// Opens and closes the device; the row's state, and the help lines below it.
std::string OpenState(const std::string& device, std::string& help) {
  if (SerialChannel* channel = SerialOpen(device.c_str(), kLineBaud)) {
    SerialClose(channel);
    return "can be opened";
  }
  std::string state = "cannot be opened: " + OpenFailureReason(SerialLastError());
  help = OpenFailureHelp(kDetailIndent);
  return state;
}

std::string IdentityLines(const PortIdentity& identity) {
  std::string lines;
  if (!identity.alias.empty()) lines += std::string(kDetailIndent) + identity.alias + "\n";
  if (!identity.vendorId.empty()) {
    std::string usb = "USB " + identity.vendorId + ":" + identity.productId;
    for (const std::string* text : {&identity.manufacturer, &identity.product})
      if (!text->empty()) usb += ", " + *text;
    if (!identity.serial.empty()) usb += ", serial number " + identity.serial;
    lines += std::string(kDetailIndent) + usb + "\n";
  }
  if (identity.latencyTimerMs >= 0)
    lines += std::string(kDetailIndent) + "latency timer " +
             std::to_string(identity.latencyTimerMs) + " ms\n";
  return lines;
}

std::string FullTable() {
  std::string table = Row("port", "device", "state");
  for (int n = 0; n < kPortCount; ++n) {
    const std::string port = ComName(n);
    char device[256];
    if (!PortName(n, device, sizeof device)) {
      table += Row(port.c_str(), "-", "no device path");
      continue;
    }
    if (!DevicePresent(device)) {
      table += Row(port.c_str(), device, "not present");
      continue;
    }
    std::string help;
    table += Row(port.c_str(), device, OpenState(device, help));
    table += help;
  }
  return table;
}

}  // namespace

std::string OpenFailureReason(const std::string& serialError) {
  const std::size_t at = serialError.rfind("': ");
  return at == std::string::npos ? serialError : serialError.substr(at + 3);
}

std::string OpenFailureHelp(const std::string& indent) {
  const std::string device = SerialLastErrorDevice();
  switch (SerialLastErrorKind()) {
    case SerialErrorKind::kPermission: {
      const std::string fix = PermissionFix(device);
      return fix.empty() ? std::string() : indent + fix + "\n";
    }
    case SerialErrorKind::kBusy: {
      bool likely = false;
      const std::vector<PortHolder> holders = PortHolders(device, likely);
      if (holders.empty()) return {};
      std::string help = indent + HolderText(holders, likely) + "\n";
      const std::string fix = HolderFix(holders, InspectPort(device));
      if (!fix.empty()) help += indent + fix + "\n";
      return help;
    }
    default:
      return {};
  }
}

std::string PortTable(bool all) {
  if (all) return FullTable();
  const std::vector<PresentPort> ports = PresentPorts();
  if (ports.empty())
    return "no serial devices found; plug the Varnok into a USB port, wait a few seconds and "
           "run varnok-flash --list-ports again\n";
  std::string table = Row("port", "device", "state");
  for (const PresentPort& port : ports) {
    std::string help;
    const std::string state = OpenState(port.device, help);
    table += Row(ComName(port.number).c_str(), port.device.c_str(), state);
    table += help;
    table += IdentityLines(InspectPort(port.device));
  }
  return table;
}

bool DeviceForPortArgument(const std::string& argument, std::string& device) {
  const bool comPrefix = argument.size() >= 3 && std::toupper(argument[0]) == 'C' &&
                         std::toupper(argument[1]) == 'O' && std::toupper(argument[2]) == 'M';
  // A name that starts with COM and has no path in it is meant as a COM
  // number: it is either one of the table's or refused, never opened as a
  // file of that name.
  if (!comPrefix || argument.find_first_of("/\\:") != std::string::npos) {
    device = argument;
    return true;
  }
  const std::string digits = argument.substr(3);
  if (digits.empty() || digits.size() > 2 ||
      digits.find_first_not_of("0123456789") != std::string::npos ||
      (digits.size() > 1 && digits[0] == '0'))
    return false;
  char name[256];
  if (!PortName(std::atoi(digits.c_str()), name, sizeof name)) return false;
  device = name;
  return true;
}
