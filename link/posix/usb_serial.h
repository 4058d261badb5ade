// USB serial devices on Linux, as sysfs describes them: which USB device a
// tty belongs to and what that device says it is (vendor and product, its
// strings, its serial number), and the low-latency set-up of USB-serial
// bridges (ttyUSB*),
// whose drivers hold received bytes back for a latency timer (16 ms by
// default) unless told otherwise. CDC ACM devices and pseudo-terminals have
// no such timer and are left alone.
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
  std::string vendorId;      // idVendor, four lower-case hex digits
  std::string productId;     // idProduct
  std::string manufacturer;
  std::string product;
  std::string serial;        // the USB serial number
};
UsbIdentity ReadUsbIdentity(const std::string& tty);

// The bridge's latency timer in milliseconds, or -1 where it has none.
int ReadLatencyTimer(const std::string& tty);

// The system call that reads and sets the driver's serial flags
// (TIOCGSERIAL, TIOCSSERIAL); replaceable for tests, nullptr restores ioctl.
using SerialFlagsCall = int (*)(int fd, unsigned long request, void* argument);
void SetSerialFlagsCall(SerialFlagsCall call);

// What EnterLowLatency changed, for LeaveLowLatency to put back.
struct LowLatencyChange {
  bool flagSet = false;   // ASYNC_LOW_LATENCY was off and was turned on
  int oldLatency = -1;    // the latency timer before, -1 if left alone
  std::string record;     // the state file that holds the same, empty if none was written
};

// On a USB-serial bridge: turns the driver's low-latency mode on and the
// latency timer down to 1 ms where sysfs lets this user write it. Nothing
// for other devices, and nothing said: a refusal only costs speed.
// What it is about to change is first recorded in a state file under the
// state directory, named by the bridge's USB identity and port, so that a run that
// never puts it back (killed, crashed) leaves it for the next: a record found
// there is put back before the bridge is tuned again.
LowLatencyChange EnterLowLatency(int fd, const std::string& tty);

// Puts back what EnterLowLatency changed and removes its record.
void LeaveLowLatency(int fd, const std::string& tty, const LowLatencyChange& change);

// The state file that records the tuning of the bridge behind `tty`: the
// state directory's "bridge-<vendor>-<product>-<serial number>-at-<USB
// port>.state", "bridge-<vendor>-<product>-at-<USB port>.state" for a bridge
// without a serial number; empty for a tty that is not on USB or where there
// is no state directory.
std::string TuningRecordPath(const std::string& tty);
