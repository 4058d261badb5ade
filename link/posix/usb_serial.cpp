// USB serial devices through sysfs: the tty's USB device and its identity,
// and the latency set-up of USB-serial bridges.
#include "link/posix/usb_serial.h"

#include <linux/serial.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>

namespace {

// Where sysfs is: moved only by tests (a fake tree), read by every opener and
// the port listing, possibly on several threads; under g_rootLock.
std::mutex g_rootLock;
std::string g_sysfsRoot = "/sys";

int SystemIoctl(int fd, unsigned long request, void* argument) { return ioctl(fd, request, argument); }

// The driver's serial-flags call: replaced only by tests, read by the opener;
// a sequentially consistent atomic.
std::atomic<SerialFlagsCall> g_flagsCall{SystemIoctl};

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

std::string LatencyFile(const std::string& tty) {
  if (!PlainName(tty)) return {};
  return SysfsRoot() + "/class/tty/" + tty + "/device/latency_timer";
}

bool WriteLatencyTimer(const std::string& tty, int milliseconds) {
  const std::string path = LatencyFile(tty);
  if (path.empty()) return false;
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = std::fprintf(file, "%d\n", milliseconds) > 0;
  return std::fclose(file) == 0 && written;
}

}  // namespace

std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result = resolved;
  free(resolved);
  return result;
}

std::string Printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

std::string PrintableFirstLine(const std::string& path, std::size_t maxLength) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  if (line.size() > maxLength) line.resize(maxLength);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return Printable(std::move(line));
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
    const std::string tty = RealPath(SysfsRoot() + "/dev/char/" + std::to_string(major(info.st_rdev)) +
                                     ":" + std::to_string(minor(info.st_rdev)));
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
  std::ifstream file(LatencyFile(tty));
  int milliseconds = -1;
  if (!(file >> milliseconds)) return -1;
  return milliseconds;
}

void SetSerialFlagsCall(SerialFlagsCall call) {
  g_flagsCall.store(call != nullptr ? call : SystemIoctl);
}

LowLatencyChange EnterLowLatency(int fd, const std::string& tty) {
  LowLatencyChange change;
  if (!IsUsbSerialBridge(tty)) return change;
  const SerialFlagsCall call = g_flagsCall.load();
  serial_struct serial{};
  if (call(fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
    serial.flags |= ASYNC_LOW_LATENCY;
    change.flagSet = call(fd, TIOCSSERIAL, &serial) == 0;
  }
  const int latency = ReadLatencyTimer(tty);
  if (latency > 1 && WriteLatencyTimer(tty, 1)) change.oldLatency = latency;
  return change;
}

void LeaveLowLatency(int fd, const std::string& tty, const LowLatencyChange& change) {
  if (change.flagSet) {
    const SerialFlagsCall call = g_flagsCall.load();
    serial_struct serial{};
    if (call(fd, TIOCGSERIAL, &serial) == 0) {
      serial.flags &= ~ASYNC_LOW_LATENCY;
      (void)call(fd, TIOCSSERIAL, &serial);
    }
  }
  if (change.oldLatency > 0) (void)WriteLatencyTimer(tty, change.oldLatency);
}
