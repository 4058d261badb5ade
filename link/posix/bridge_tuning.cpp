// The low-latency set-up of USB-serial bridges, and the record in the state
// directory that lets a later run put back what a killed one changed.
#include "link/posix/bridge_tuning.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include "link/posix/usb_serial.h"
#include "log/state_directory.h"

namespace {

int SystemIoctl(int fd, unsigned long request, void* argument) { return ioctl(fd, request, argument); }

// The driver's serial-flags call: replaced only by tests, read by the opener;
// a sequentially consistent atomic.
std::atomic<SerialFlagsCall> g_flagsCall{SystemIoctl};

// The attribute exists or nothing is written: no file is made, none
// emptied, and a link in its place is not followed.
bool WriteLatencyTimer(const std::string& tty, int milliseconds) {
  const std::string path = LatencyTimerPath(tty);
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
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_size <= kMaxRecordSize)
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
  if (!MakeStateDirectory(std::filesystem::path(path).parent_path().string(), reason)) return false;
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

void SetSerialFlagsCall(SerialFlagsCall call) { g_flagsCall.store(call != nullptr ? call : SystemIoctl); }

std::string TuningRecordPath(const std::string& tty) {
  const std::string usb = UsbDeviceDirectory(tty);
  const std::string state = StateDirectory();
  if (usb.empty() || state.empty()) return {};
  const UsbIdentity identity = ReadUsbIdentity(tty);
  // The USB port the bridge is plugged into (sysfs names the device by it)
  // tells apart two bridges of one kind that give the same serial number, or
  // none.
  const std::string serial = identity.serial.empty() ? std::string() : NamePart(identity.serial) + "-";
  return state + "/bridge-" + NamePart(identity.vendorId) + "-" + NamePart(identity.productId) + "-" + serial +
         "at-" + NamePart(std::filesystem::path(usb).filename().string()) + ".state";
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
