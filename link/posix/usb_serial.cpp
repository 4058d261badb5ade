// USB serial devices through sysfs: the tty's USB device and its identity,
// and a bridge's latency timer as it stands.
#include "link/posix/usb_serial.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "log/printable_text.h"

namespace {

// Where sysfs is: moved only by tests (a fake tree), read by every opener and
// the port listing, possibly on several threads; under g_rootLock.
std::mutex g_rootLock;
std::string g_sysfsRoot = "/sys";

std::string Basename(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

constexpr std::size_t kMaxAttribute = 256;  // USB strings are at most 126 characters

// A sysfs attribute's one line; the USB strings are the device's own.
std::string Attribute(const std::string& path) { return PrintableFirstLine(path, kMaxAttribute); }

// A tty name is one path component, never a way up the tree.
bool PlainName(const std::string& tty) {
  return !tty.empty() && tty != "." && tty != ".." && tty.find('/') == std::string::npos;
}

}  // namespace

std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result = resolved;
  free(resolved);
  return result;
}

std::string PrintableFirstLine(const std::string& path, std::size_t maxLength) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  if (line.size() > maxLength) line.resize(maxLength);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return PrintableText(line);
}

void SetSysfsRoot(const char* root) {
  std::lock_guard<std::mutex> hold(g_rootLock);
  g_sysfsRoot = root != nullptr ? root : "/sys";
}

std::string SysfsRoot() {
  std::lock_guard<std::mutex> hold(g_rootLock);
  return g_sysfsRoot;
}

std::string TtyName(const std::string& device) {
  // The kernel names the tty of a character device by its numbers, whatever
  // the links in /dev call it.
  struct stat info {};
  if (stat(device.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) {
    const std::string tty = RealPath(SysfsRoot() + "/dev/char/" + std::to_string(major(info.st_rdev)) + ":" +
                                     std::to_string(minor(info.st_rdev)));
    if (!tty.empty()) return Basename(tty);
  }
  const std::string real = RealPath(device);
  return Basename(real.empty() ? device : real);
}

bool IsUsbSerialBridge(const std::string& tty) { return tty.starts_with("ttyUSB"); }

std::string UsbDeviceDirectory(const std::string& tty) {
  if (!PlainName(tty)) return {};
  std::string dir = RealPath(SysfsRoot() + "/class/tty/" + tty + "/device");
  const std::string root = RealPath(SysfsRoot());
  // Up from the tty's device (a USB interface, or a bridge's port below it)
  // to the first directory that names a vendor.
  while (!dir.empty() && dir.size() > root.size()) {
    if (FileExists(dir + "/idVendor")) return dir;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return {};
}

UsbIdentity ReadUsbIdentity(const std::string& tty) {
  UsbIdentity identity;
  const std::string usb = UsbDeviceDirectory(tty);
  if (usb.empty()) return identity;
  identity.vendorId = Attribute(usb + "/idVendor");
  identity.productId = Attribute(usb + "/idProduct");
  identity.manufacturer = Attribute(usb + "/manufacturer");
  identity.product = Attribute(usb + "/product");
  identity.serial = Attribute(usb + "/serial");
  return identity;
}

int ReadLatencyTimer(const std::string& tty) {
  std::ifstream file(LatencyTimerPath(tty));
  int milliseconds = -1;
  if (!(file >> milliseconds)) return -1;
  return milliseconds;
}

std::string LatencyTimerPath(const std::string& tty) {
  if (!PlainName(tty)) return {};
  return SysfsRoot() + "/class/tty/" + tty + "/device/latency_timer";
}
