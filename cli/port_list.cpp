// The port list: the devices that exist (or every COM number of the table in
// force), whether the updater's own open succeeds on each (SerialProbe, which
// starts no reader), and what the system says of each.
#include "cli/port_list.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/json_output.h"
#include "front/open_failure_help.h"
#include "link/device_access.h"
#include "link/port_inspect.h"
#include "link/port_names.h"
#include "link/receiver_usb_id.h"
#include "link/serial_port.h"
#include "varnok_settings.h"

namespace {

// Seven spaces: the six-wide port column of Row and the space after it.
constexpr char kDetailIndent[] = "       ";  // under the device column

// The widths are minimums: "COM5" is padded to six characters, while a device path longer than 16
// stays whole and pushes the state to the right.
std::string Row(const char* port, const char* device, const std::string& state) {
  char row[512];
  std::snprintf(row, sizeof row, "%-6s %-16s %s\n", port, device, state.c_str());
  return row;
}

std::string ComName(int number) { return "COM" + std::to_string(number); }

// Probes the device (opened and closed, with no reader and so no pause);
// the row's state, and the help lines below it.
std::string OpenState(const std::string& device, std::string& help) {
  if (SerialProbe(device.c_str(), kLineBaud)) return "can be opened";
  std::string state = std::string("cannot be opened: ") + SerialLastErrorReason();
  help = OpenFailureHelp(SerialLastErrorKind(), SerialLastErrorDevice(), kDetailIndent);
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
    lines += std::string(kDetailIndent) + "latency timer " + std::to_string(identity.latencyTimerMs) + " ms\n";
  switch (ReceiverUsbIdVerdict(identity)) {
    case UsbIdVerdict::kReceiver: lines += std::string(kDetailIndent) + "the Varnok's USB ID\n"; break;
    case UsbIdVerdict::kOther:
      lines += std::string(kDetailIndent) + "not the Varnok's USB ID (" + ReceiverUsbId() +
               "): the scan, --all and --watch pass it over\n";
      break;
    case UsbIdVerdict::kAnyDevice:
    case UsbIdVerdict::kNotUsb: break;
  }
  return lines;
}

// One device as a "port" object: whether it opens and, if not, why, with who
// holds it and the fix; its other names and USB identity.
std::string PortJson(int number, const char* device, bool present) {
  JsonObject row("port");
  row.Text("port", ComName(number));
  if (device != nullptr) row.Text("device", device);
  row.Bool("present", present);
  if (!present) return row.Line();
  const bool opens = SerialProbe(device, kLineBaud);
  row.Bool("opens", opens);
  if (!opens) {
    const SerialErrorKind kind = SerialLastErrorKind();
    if (const char* failure = JsonOpenFailure(kind)) row.Text("open_failure", failure);
    row.Text("reason", SerialLastErrorReason());
    std::string fix;
    if (kind == SerialErrorKind::kPermission) fix = PermissionFix(device);
    if (kind == SerialErrorKind::kBusy) {
      const BusyDeviceHelp busy = HelpForBusyDevice(device);
      std::string list;
      for (const PortHolder& holder : busy.holders)
        list += (list.empty() ? "" : ",") +
                JsonObject().Number("pid", static_cast<double>(holder.pid)).Text("name", holder.name).Closed();
      row.Raw("holders", "[" + list + "]").Bool("holders_likely", busy.holdersLikely);
      fix = busy.fix;
    }
    if (!fix.empty()) row.Text("fix", fix);
  }
  const PortIdentity identity = InspectPort(device);
  if (!identity.alias.empty()) row.Text("alias", identity.alias);
  if (!identity.vendorId.empty()) {
    JsonObject usb;
    usb.Text("vendor_id", identity.vendorId).Text("product_id", identity.productId);
    if (!identity.manufacturer.empty()) usb.Text("manufacturer", identity.manufacturer);
    if (!identity.product.empty()) usb.Text("product", identity.product);
    if (!identity.serial.empty()) usb.Text("serial", identity.serial);
    row.Raw("usb", usb.Closed());
  }
  if (identity.latencyTimerMs >= 0) row.Number("latency_timer_ms", identity.latencyTimerMs);
  const UsbIdVerdict verdict = ReceiverUsbIdVerdict(identity);
  if (verdict == UsbIdVerdict::kReceiver || verdict == UsbIdVerdict::kOther)
    row.Bool("usb_id_is_varnok", verdict == UsbIdVerdict::kReceiver);
  return row.Line();
}

// One row for each number from 0 to kPortCount - 1. Only a device that has a path and is present
// gets opened, and no identity lines are added, unlike the default list.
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
    // Added in a statement of its own because OpenState fills `help` while the row above is being
    // built.
    table += help;
  }
  return table;
}

}  // namespace

std::string UdevRuleNote() {
  if (!kPlatformHasUdev || !InstalledUdevRule().empty()) return {};
  if (kUsbVendorId[0] == '\0')
    return "no udev rule for the Varnok is installed: the devices are the dialout group's; join it "
           "(sudo usermod -aG dialout \"$USER\", then log out and in again), or install the "
           "receiver maker's package, which brings the rule\n";
  return std::string("the Varnok's udev rule (70-varnok.rules, USB ") + kUsbVendorId + ":" + kUsbProductId +
         ") is not installed: install the package, or copy the build's packaging/70-varnok.rules "
         "to /etc/udev/rules.d; until then the devices are the dialout group's\n";
}

std::string PortTableJson(bool all) {
  std::string lines;
  int count = 0;
  if (all) {
    for (int n = 0; n < kPortCount; ++n) {
      char device[256];
      const bool named = PortName(n, device, sizeof device);
      lines += PortJson(n, named ? device : nullptr, named && DevicePresent(device));
      ++count;
    }
  } else {
    for (const PresentPort& port : PresentPorts()) {
      lines += PortJson(port.number, port.device.c_str(), true);
      ++count;
    }
  }
  const std::string rule = InstalledUdevRule();
  JsonObject end("ports");
  end.Number("count", count);
  if (const std::string id = ReceiverUsbId(); !id.empty()) end.Text("varnok_usb_id", id);
  if (kPlatformHasUdev) {
    if (rule.empty())
      end.Raw("udev_rule", "null");
    else
      end.Text("udev_rule", rule);
  }
  return lines + end.Line();
}

std::string PortTable(bool all) {
  if (all) return FullTable() + UdevRuleNote();
  const std::vector<PresentPort> ports = PresentPorts();
  if (ports.empty())
    return "no serial devices found; plug the Varnok into a USB port, wait a few seconds and "
           "run varnok-flash --list-ports again\n" +
           UdevRuleNote();
  std::string table = Row("port", "device", "state");
  for (const PresentPort& port : ports) {
    std::string help;
    const std::string state = OpenState(port.device, help);
    table += Row(ComName(port.number).c_str(), port.device.c_str(), state);
    table += help;
    table += IdentityLines(InspectPort(port.device));
  }
  return table + UdevRuleNote();
}
