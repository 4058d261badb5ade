// The run's record of its failed opens, kept for the end of the run.
#include "cli/open_failures.h"

#include <mutex>

#include "front/open_failure_help.h"

namespace {

// Written by the worker's open-failure events, read by the main thread once
// the run is over; under g_lock.
std::mutex g_lock;
std::string g_deniedDevice;                            // the first device that refused this user
std::string g_firstFailure;                            // the first failed open's reason and help lines
std::string g_firstBusy;                               // the same for the first device held by another program
SerialErrorKind g_firstKind = SerialErrorKind::kNone;  // what kind of failure the first was

}  // namespace

void OpenFailuresBegin() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_deniedDevice.clear();
  g_firstFailure.clear();
  g_firstBusy.clear();
  g_firstKind = SerialErrorKind::kNone;
}

std::string RecordOpenFailure(const PortOpenFailure& failure) {
  const SerialErrorKind kind = failure.kind;
  const std::string device = failure.device;
  const std::string help =
      kind == SerialErrorKind::kPermission ? std::string() : OpenFailureHelp(kind, device, "  ");
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_deniedDevice.empty() && kind == SerialErrorKind::kPermission) g_deniedDevice = device;
  if (g_firstFailure.empty()) {
    g_firstFailure = std::string(failure.reason) + "\n" + help;
    g_firstKind = kind;
  }
  if (g_firstBusy.empty() && kind == SerialErrorKind::kBusy)
    g_firstBusy = std::string(failure.reason) + "\n" + help;
  return help;
}

std::string FirstOpenFailure(bool busyOnly) {
  std::lock_guard<std::mutex> hold(g_lock);
  return busyOnly ? g_firstBusy : g_firstFailure;
}

SerialErrorKind FirstOpenFailureKind() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_firstKind;
}

std::string DeniedDevice() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_deniedDevice;
}
