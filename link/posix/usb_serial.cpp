// USB serial devices through sysfs: the tty's USB device and its identity,
// and the latency set-up of USB-serial bridges.
#include "link/posix/usb_serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "log/printable_text.h"
#include "log/run_log.h"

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

// The attribute exists or nothing is written: no file is made, none
// emptied, and a link in its place is not followed.
bool WriteLatencyTimer(const std::string& tty, int milliseconds) {
  const std::string path = LatencyFile(tty);
  if (path.empty()) return false;
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(milliseconds) + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written;
}

// What a bridge was before it was tuned, as a state file holds it:
// "low_latency 0" and "latency_timer 16", -1 where the run left it alone.
struct TuningRecord {
  int lowLatency = -1;  // 0: the flag was off and is to be cleared again
  int latency = -1;
};

// A USB identity's characters fit for a file name; the rest become '_'.
std::string NamePart(const std::string& text) {
  std::string part;
  for (const char c : text)
    part += (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.'
                ? c
                : '_';
  return part;
}

// "low_latency 0\nlatency_timer 255\n" and a little room: a record is never
// more, and anything larger was not written here.
constexpr off_t kMaxRecordSize = 64;

// Only a small regular file of this user's own is read: the folder may hold
// whatever someone put there under the record's name, a link to a device, a
// FIFO that no one writes, a file that never ends.
bool ReadTuningRecord(const std::string& path, TuningRecord& record) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  char text[kMaxRecordSize + 1];
  ssize_t got = -1;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
      info.st_size <= kMaxRecordSize)
    got = read(fd, text, kMaxRecordSize);
  close(fd);
  if (got <= 0) return false;
  std::istringstream file(std::string(text, static_cast<std::size_t>(got)));
  std::string key;
  int value = 0;
  bool any = false;
  while (file >> key >> value) {
    if (key == "low_latency" && (value == 0 || value == 1)) record.lowLatency = value;
    // A latency timer takes 1 to 255 ms; anything else was not written here.
    if (key == "latency_timer" && value >= 1 && value <= 255) record.latency = value;
    any = true;
  }
  return any;
}

// Made under a name of its own, exclusively and through no link, then
// renamed over the record (which replaces whatever had its name, a link
// included, and follows nothing), so a run killed while writing leaves the
// old record or the new, never half of one, and nothing else is written.
bool WriteTuningRecord(const std::string& path, const TuningRecord& record) {
  std::string reason;
  if (!MakeRunLogDirectory(std::filesystem::path(path).parent_path().string(), reason)) return false;
  const std::string part = path + ".new-" + std::to_string(getpid());
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int fd = open(part.c_str(), kFlags, 0644);
  if (fd < 0 && errno == EEXIST) {
    // Left by a killed run that had this process's number, or put there:
    // the name goes, whatever it was, and is made anew.
    (void)unlink(part.c_str());
    fd = open(part.c_str(), kFlags, 0644);
  }
  if (fd < 0) return false;
  const std::string text = "low_latency " + std::to_string(record.lowLatency) + "\nlatency_timer " +
                           std::to_string(record.latency) + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (close(fd) != 0 || !written || rename(part.c_str(), path.c_str()) != 0) {
    (void)unlink(part.c_str());
    return false;
  }
  return true;
}

void SetLowLatencyFlag(int fd, bool on) {
  const SerialFlagsCall call = g_flagsCall.load();
  serial_struct serial{};
  if (call(fd, TIOCGSERIAL, &serial) != 0 || ((serial.flags & ASYNC_LOW_LATENCY) != 0) == on) return;
  if (on)
    serial.flags |= ASYNC_LOW_LATENCY;
  else
    serial.flags &= ~ASYNC_LOW_LATENCY;
  (void)call(fd, TIOCSSERIAL, &serial);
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

std::string TuningRecordPath(const std::string& tty) {
  const std::string usb = UsbDeviceDirectory(tty);
  // The state directory is where the run logs are.
  const std::string state = RunLogDirectory();
  if (usb.empty() || state.empty()) return {};
  const UsbIdentity identity = ReadUsbIdentity(tty);
  // The USB port the bridge is plugged into (sysfs names the device by it)
  // tells apart two bridges of one kind that give the same serial number, or
  // none.
  const std::string serial = identity.serial.empty() ? std::string() : NamePart(identity.serial) + "-";
  return state + "/bridge-" + NamePart(identity.vendorId) + "-" + NamePart(identity.productId) + "-" +
         serial + "at-" + NamePart(Basename(usb)) + ".state";
}

LowLatencyChange EnterLowLatency(int fd, const std::string& tty) {
  LowLatencyChange change;
  if (!IsUsbSerialBridge(tty)) return change;
  const std::string recordPath = TuningRecordPath(tty);
  // A run that ended without putting the bridge back left what it found:
  // that goes back first, so what is recorded below is the bridge's own.
  TuningRecord left;
  if (!recordPath.empty() && ReadTuningRecord(recordPath, left)) {
    if (left.lowLatency == 0) SetLowLatencyFlag(fd, false);
    if (left.latency > 0) (void)WriteLatencyTimer(tty, left.latency);
  }
  const SerialFlagsCall call = g_flagsCall.load();
  serial_struct serial{};
  const bool flagOff = call(fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY);
  const int latency = ReadLatencyTimer(tty);
  TuningRecord before;
  if (flagOff) before.lowLatency = 0;
  if (latency > 1) before.latency = latency;
  // Recorded before anything changes. Without a record (no state
  // directory) the bridge is tuned all the same: a crash then leaves it fast
  // until it is plugged in again, which costs nothing but a little USB traffic.
  if (!recordPath.empty() && (before.lowLatency == 0 || before.latency > 0) &&
      WriteTuningRecord(recordPath, before))
    change.record = recordPath;
  if (flagOff) {
    serial.flags |= ASYNC_LOW_LATENCY;
    change.flagSet = call(fd, TIOCSSERIAL, &serial) == 0;
  }
  if (latency > 1 && WriteLatencyTimer(tty, 1)) change.oldLatency = latency;
  // Nothing to put back, now or after a crash: no record is left.
  if (!change.flagSet && change.oldLatency < 0 && !recordPath.empty()) {
    std::error_code error;
    std::filesystem::remove(recordPath, error);
    change.record.clear();
  }
  return change;
}

void LeaveLowLatency(int fd, const std::string& tty, const LowLatencyChange& change) {
  if (change.flagSet) SetLowLatencyFlag(fd, false);
  if (change.oldLatency > 0) (void)WriteLatencyTimer(tty, change.oldLatency);
  if (!change.record.empty()) {
    std::error_code error;
    std::filesystem::remove(change.record, error);
  }
}
