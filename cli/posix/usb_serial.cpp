// The USB serial number on Linux: sysfs puts the tty under its USB
// interface, whose parent, the USB device, holds the `serial` attribute.
#include "cli/usb_serial.h"

#include <stdlib.h>

#include <fstream>

std::string UsbSerialNumber(const std::string& device) {
  char resolved[4096];
  if (realpath(device.c_str(), resolved) == nullptr) return {};
  const std::string path = resolved;
  const std::size_t slash = path.rfind('/');
  if (!path.starts_with("/dev/") || slash == std::string::npos) return {};
  const std::string link = "/sys/class/tty/" + path.substr(slash + 1) + "/device";
  if (realpath(link.c_str(), resolved) == nullptr) return {};
  // ttyACM: the interface; ttyUSB: the bridge's port below the interface.
  std::string dir = resolved;
  for (int up = 0; up < 4 && dir.size() > 1; ++up) {
    std::ifstream vendor(dir + "/idVendor");
    if (vendor) {
      std::ifstream serial(dir + "/serial");
      std::string number;
      std::getline(serial, number);
      return number;
    }
    dir = dir.substr(0, dir.rfind('/'));
  }
  return {};
}
