// The words for a busy device's holders and their fix, the same on every
// platform; what the system tells of a device is in link/<platform>/.
#include "link/port_inspect.h"

#include <cstdlib>

#include "link/port_names.h"

namespace {

// Joins the parts that are known and skips empty ones. The vendor ID alone decides whether the
// device counts as USB.
std::string DeviceWithIdentity(const std::string& path) {
  const PortIdentity identity = InspectPort(path);
  std::string text = path;
  if (identity.vendorId.empty()) text += ", not a USB device";
  if (!identity.vendorId.empty()) text += ", USB " + identity.vendorId + ":" + identity.productId;
  if (!identity.manufacturer.empty()) text += " " + identity.manufacturer;
  if (!identity.product.empty()) text += " " + identity.product;
  if (!identity.serial.empty()) text += ", serial " + identity.serial;
  if (!identity.alias.empty()) text += ", " + identity.alias;
  return text;
}

}  // namespace

std::string DescribePort(const std::string& port) {
  char path[256];
  // The tests run left to right, so atoi sees only digits after "COM", and path is used only once
  // PortName has succeeded. A bare "COM", "COM3x" or a number without a device falls through and
  // is described as a path, just as it was given.
  if (port.starts_with("COM") && port.size() > 3 && port.find_first_not_of("0123456789", 3) == std::string::npos &&
      PortName(std::atoi(port.c_str() + 3), path, sizeof path))
    return port + " " + DeviceWithIdentity(path);
  return DeviceWithIdentity(port);
}

std::string HolderText(const std::vector<PortHolder>& holders, bool likely) {
  std::string text;
  for (const PortHolder& holder : holders) {
    // The text is empty only before the first holder, so the lead-in appears once: "held by a (pid
    // 1), b (pid 2)".
    text += text.empty() ? (likely ? "probably held by " : "held by ") : ", ";
    text += holder.name + " (pid " + std::to_string(holder.pid) + ")";
  }
  return text;
}

std::string HolderFix(const std::vector<PortHolder>& holders, const PortIdentity& identity) {
  bool modemManager = false;
  // One ModemManager among several holders is enough; the others get no fix of their own.
  for (const PortHolder& holder : holders) modemManager |= holder.name == "ModemManager";
  if (!modemManager) return {};
  std::string fix = "fix: sudo systemctl stop ModemManager while updating";
  // The IDs go into a command the user may paste: hex digits only.
  const auto hex4 = [](const std::string& id) {
    // The length test also turns away the empty IDs of a device that is not USB, which then gets
    // only the systemctl part of the fix.
    return id.size() == 4 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  };
  if (hex4(identity.vendorId) && hex4(identity.productId))
    fix += ", or keep it off this device: echo 'ATTRS{idVendor}==\"" + identity.vendorId +
           "\", ATTRS{idProduct}==\"" + identity.productId +
           "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"' | sudo tee /etc/udev/rules.d/99-varnok.rules, "
           "then unplug and plug the Varnok in";
  return fix;
}
