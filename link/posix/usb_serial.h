// USB serial devices on Linux, as sysfs describes them: which USB device a
// tty belongs to and what that device says it is (vendor and product, its
// strings, its serial number), and a USB-serial bridge's latency timer. Its
// tuning is link/posix/bridge_tuning.h's.
#pragma once

#include <cstddef>
#include <string>

// The path with every link and ".." resolved; empty if it does not resolve.
std::string RealPath(const std::string& path);

// A file's first line without its line end and trailing blanks, at most
// maxLength bytes of it; empty if absent. What it holds comes from a device
// or another program: it is made PrintableText, so that showing it cannot
// drive the terminal.
std::string PrintableFirstLine(const std::string& path, std::size_t maxLength = std::string::npos);

// The sysfs tree to read; nullptr restores /sys. For tests, which build a
// fake tree; no user-facing option reaches it.
void SetSysfsRoot(const char* root);
std::string SysfsRoot();

// The kernel's name of the tty behind a device path ("ttyUSB0" for
// /dev/ttyUSB0 or any link to it), from sysfs by the device's numbers.
std::string TtyName(const std::string& device);

// Whether the tty is a USB-serial bridge (ttyUSB*).
bool IsUsbSerialBridge(const std::string& tty);

// The sysfs directory of the USB device the tty belongs to (the one holding
// idVendor and idProduct); empty for a tty that is not on USB.
std::string UsbDeviceDirectory(const std::string& tty);

// What a USB device says it is. All empty for a tty that is not on USB; the
// strings are empty where the device has none, and made PrintableText.
struct UsbIdentity {
  std::string vendorId;   // idVendor, four lower-case hex digits
  std::string productId;  // idProduct
  std::string manufacturer;
  std::string product;
  std::string serial;  // the USB serial number
};
UsbIdentity ReadUsbIdentity(const std::string& tty);

// The bridge's latency timer in milliseconds, or -1 where it has none.
int ReadLatencyTimer(const std::string& tty);

// The sysfs file of the bridge's latency timer; empty for a name that is not
// a tty's.
std::string LatencyTimerPath(const std::string& tty);
