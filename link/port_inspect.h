// What the system knows of a serial device beyond whether it opens: its
// other names, its USB identity, a bridge's latency timer, and who holds it
// when it is busy, for the command line and the window alike. One
// implementation per platform (link/posix/, link/win32/).
#pragma once

#include <string>
#include <vector>

struct PortIdentity {
  std::string alias;         // the /dev/serial/by-id name, or Windows' friendly name
  std::string vendorId;      // USB idVendor, four hex digits; empty if not USB
  std::string productId;     // USB idProduct
  std::string manufacturer;  // USB strings, where the device has them
  std::string product;
  std::string serial;
  std::string usbPort;      // where the USB device is plugged in: its sysfs path on
                            // Linux, Windows' location text; empty where unknown
  int latencyTimerMs = -1;  // USB-serial bridges: the driver's latency timer
};

// Whether the device exists; one that exists may still refuse to be opened.
bool DevicePresent(const char* device);

// A serial port that exists, by its COM number, and its device name.
struct PresentPort {
  int number = 0;
  std::string device;
};

// The ports that exist, in COM order: on POSIX systems the table's devices
// that are present, on Windows the COM ports the system lists.
std::vector<PresentPort> PresentPorts();

PortIdentity InspectPort(const std::string& device);

// What tells the unit now behind `device` from one that was there before:
// the node's own numbers where the system has them, the USB device's
// identity and where it is plugged in, and the address the bus gave it (new
// at every plug-in). Two looks at one unit that stayed plugged in give the
// same text; empty when the device does not exist.
std::string DeviceInstance(const std::string& device);

// The port as a run's file names it: "COM3 /dev/ttyACM3, USB 1d6b:0104 Varnok,
// serial 42, /dev/serial/by-id/..." for a port of the table (given as "COM3"),
// or the same from the device's path, so that support can tell the receiver
// and its cable from others.
std::string DescribePort(const std::string& port);

struct PortHolder {
  long pid = 0;
  std::string name;  // the program's name
};

// The processes that have the device open. `likely` is set when none could
// be seen for certain (other users' open files are hidden) and the result
// names a process that usually holds freshly plugged devices.
std::vector<PortHolder> PortHolders(const std::string& device, bool& likely);

// "held by ModemManager (pid 812)", "probably held by ...", or empty.
std::string HolderText(const std::vector<PortHolder>& holders, bool likely);

// The one-line fix when the holder is ModemManager, with a udev rule for the
// device's vendor and product where they are known; empty otherwise.
std::string HolderFix(const std::vector<PortHolder>& holders, const PortIdentity& identity);

// The receiver's udev rule where udev reads it (/etc/udev/rules.d,
// /run/udev/rules.d, /usr/lib/udev/rules.d, /lib/udev/rules.d), or empty if
// none is installed or the platform has no udev.
std::string InstalledUdevRule();
extern const bool kPlatformHasUdev;

// Where the inspection looks (/dev/serial/by-id, /proc, and the root under
// which the udev rule directories are); nullptr restores the system's. For
// tests only; the sysfs root is the serial link's.
void SetInspectRoots(const char* byIdDirectory, const char* procDirectory, const char* udevRoot = nullptr);

// The sysfs tree the USB identities are read from (Linux; nothing elsewhere);
// nullptr restores /sys. For tests only.
void SetInspectSysfsRoot(const char* root);
