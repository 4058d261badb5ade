// The USB serial number on POSIX systems: the serial link's sysfs reading.
#include "cli/usb_serial.h"

#include "link/posix/usb_serial.h"

std::string UsbSerialNumber(const std::string& device) {
  const std::string tty = TtyName(device);
  return tty.empty() ? std::string() : ReadUsbIdentity(tty).serial;
}
