// Serial devices on Linux: other names from /dev/serial/by-id, the USB
// identity and latency timer from sysfs, and the holders of a busy device
// from /proc.
#include "link/port_inspect.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "link/port_names.h"
#include "link/posix/usb_serial.h"
#include "log/printable_text.h"

namespace {

constexpr char kModemManager[] = "ModemManager";

// Where the other names and the holders are looked up: moved only by tests
// (fake trees), read by every inspection, possibly on several threads; under
// g_rootsLock.
std::mutex g_rootsLock;
std::string g_byIdDirectory = "/dev/serial/by-id";
std::string g_procDirectory = "/proc";
std::string g_udevRoot;  // empty: the system's own directories

constexpr const char* kUdevRuleDirectories[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                                "/lib/udev/rules.d"};
constexpr char kUdevRuleName[] = "70-varnok.rules";  // as the package installs it

std::string ByIdDirectory() {
  std::lock_guard<std::mutex> hold(g_rootsLock);
  return g_byIdDirectory;
}

std::string ProcDirectory() {
  std::lock_guard<std::mutex> hold(g_rootsLock);
  return g_procDirectory;
}

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The pid /proc/self names, or 0 where the tree has none.
long SelfPid(const std::string& proc) {
  char target[32];
  const ssize_t length = readlink((proc + "/self").c_str(), target, sizeof target - 1);
  if (length <= 0) return 0;
  target[length] = '\0';
  return AllDigits(target) ? std::atol(target) : 0;
}

}  // namespace

void SetInspectSysfsRoot(const char* root) { SetSysfsRoot(root); }

void SetInspectRoots(const char* byIdDirectory, const char* procDirectory, const char* udevRoot) {
  std::lock_guard<std::mutex> hold(g_rootsLock);
  g_byIdDirectory = byIdDirectory != nullptr ? byIdDirectory : "/dev/serial/by-id";
  g_procDirectory = procDirectory != nullptr ? procDirectory : "/proc";
  g_udevRoot = udevRoot != nullptr ? udevRoot : "";
}

const bool kPlatformHasUdev = true;

std::string InstalledUdevRule() {
  std::string root;
  {
    std::lock_guard<std::mutex> hold(g_rootsLock);
    root = g_udevRoot;
  }
  for (const char* directory : kUdevRuleDirectories) {
    const std::string path = std::string(directory) + "/" + kUdevRuleName;
    if (access((root + path).c_str(), F_OK) == 0) return path;
  }
  return {};
}

PortIdentity InspectPort(const std::string& device) {
  PortIdentity identity;
  const std::string real = RealPath(device);
  const std::string byId = ByIdDirectory();
  for (const std::string& name : Entries(byId)) {
    if (!real.empty() && RealPath(byId + "/" + name) == real) {
      identity.alias = byId + "/" + PrintableText(name);  // a link's name may hold anything
      break;
    }
  }
  const std::string tty = TtyName(device);
  const UsbIdentity usb = ReadUsbIdentity(tty);
  identity.vendorId = usb.vendorId;
  identity.productId = usb.productId;
  identity.manufacturer = usb.manufacturer;
  identity.product = usb.product;
  identity.serial = usb.serial;
  identity.usbPort = UsbDeviceDirectory(tty);
  if (IsUsbSerialBridge(tty)) identity.latencyTimerMs = ReadLatencyTimer(tty);
  return identity;
}

std::string DeviceInstance(const std::string& device) {
  struct stat info {};
  if (stat(device.c_str(), &info) != 0) return {};
  // A node made anew has a new inode, though its numbers are the same for a
  // unit of the same kind at the same name.
  std::string instance = std::to_string(info.st_rdev) + " " + std::to_string(info.st_ino);
  const std::string tty = TtyName(device);
  const std::string usb = UsbDeviceDirectory(tty);
  if (usb.empty()) return instance;
  const UsbIdentity identity = ReadUsbIdentity(tty);
  for (const std::string& part : {usb, identity.vendorId, identity.productId, identity.serial,
                                  PrintableFirstLine(usb + "/busnum", 8), PrintableFirstLine(usb + "/devnum", 8)})
    instance += "\n" + part;
  return instance;
}

std::vector<PortHolder> PortHolders(const std::string& device, bool& likely) {
  likely = false;
  std::vector<PortHolder> holders;
  const std::string real = RealPath(device);
  if (real.empty()) return holders;
  const std::string proc = ProcDirectory();
  // The looking program's own opens are not a holder. Its pid is read from
  // the tree itself: a /proc mounted from another pid namespace numbers it
  // differently from getpid().
  const long self = SelfPid(proc);
  bool hidden = false;
  PortHolder modemManager;
  for (const std::string& pid : Entries(proc)) {
    if (!AllDigits(pid) || std::atol(pid.c_str()) == self) continue;
    const std::string name = PrintableFirstLine(proc + "/" + pid + "/comm");
    if (name == kModemManager) modemManager = {std::atol(pid.c_str()), name};
    const std::string fds = proc + "/" + pid + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) {
      if (errno == EACCES) hidden = true;
      continue;
    }
    bool holds = false;
    while (const dirent* entry = readdir(dir)) {
      if (!AllDigits(entry->d_name)) continue;
      char target[4096];
      const ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      target[length] = '\0';
      if (real == target) {
        holds = true;
        break;
      }
    }
    closedir(dir);
    if (holds) holders.push_back({std::atol(pid.c_str()), name});
  }
  // Root's daemons keep their open files from other users; ModemManager is
  // the one that opens every new USB modem-like device.
  if (holders.empty() && hidden && modemManager.pid != 0) {
    holders.push_back(modemManager);
    likely = true;
  }
  return holders;
}

// A device exists when stat() finds it.
bool DevicePresent(const char* device) {
  struct stat info {};
  return stat(device, &info) == 0;
}

std::vector<PresentPort> PresentPorts() {
  std::vector<PresentPort> ports;
  for (int n = 0; n < kPortCount; ++n) {
    char device[256];
    if (PortName(n, device, sizeof device) && DevicePresent(device)) ports.push_back({n, device});
  }
  return ports;
}
