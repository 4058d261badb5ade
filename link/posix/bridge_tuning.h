// The low-latency set-up of USB-serial bridges (ttyUSB*), whose drivers hold
// received bytes back for a latency timer (16 ms by default) unless told
// otherwise, and the record of what was changed, kept in the state directory
// (log/state_directory.h) until it is put back. CDC ACM devices and
// pseudo-terminals have no such timer and are left alone.
#pragma once

#include <string>

// The system call that reads and sets the driver's serial flags
// (TIOCGSERIAL, TIOCSSERIAL); replaceable for tests, nullptr restores ioctl.
using SerialFlagsCall = int (*)(int fd, unsigned long request, void* argument);
void SetSerialFlagsCall(SerialFlagsCall call);

// What EnterLowLatency changed, for LeaveLowLatency to put back.
struct LowLatencyChange {
  bool flagSet = false;  // ASYNC_LOW_LATENCY was off and was turned on
  int oldLatency = -1;   // the latency timer before, -1 if left alone
  std::string record;    // the state file that holds the same, empty if none was written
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
