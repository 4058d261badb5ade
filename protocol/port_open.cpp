// Opening the current port by number (or device path), for the worker.
#include "protocol/port_open.h"

#include <atomic>
#include <cstdio>

#include "link/port_names.h"
#include "log/log.h"
#include "protocol/abandon.h"
#include "protocol/command_exchange.h"
#include "protocol/current_port.h"
#include "protocol/receive_path.h"
#include "protocol/reply_slot.h"

namespace {

// Set by the worker's layer before a worker runs; called by the worker when
// an open fails. Sequentially consistent.
std::atomic<OpenFailureReport> g_openFailureReport{nullptr};

// `tried`: a device was tried, and the channel's record of this thread says
// how it failed.
void ReportOpenFailure(int port, const char* device, bool tried) {
  PortOpenFailure failure;
  failure.port = port;
  failure.device = device;
  if (tried) {
    failure.kind = SerialLastErrorKind();
    failure.code = SerialLastErrorCode();
    failure.reason = SerialLastError();
  }
  if (const OpenFailureReport report = g_openFailureReport.load()) report(failure);
}

bool OpenCurrent(const char* device) {
  // The reader starts with the port: whatever it counts or publishes from
  // here on belongs to this port.
  g_framesSeen.store(0);
  BeginExchange();
  SerialChannel* channel = SerialOpen(device, kLineBaud, OnRxBytes, WakeReplyWaiter);
  if (channel == nullptr) return false;
  g_currentPort.store(channel, std::memory_order_release);
  return true;
}

}  // namespace

void SetOpenFailureReport(OpenFailureReport report) { g_openFailureReport.store(report); }

bool OpenCurrentPort(int n) {
  g_currentPortNumber = n;
  if (g_portAbandoned.load(std::memory_order_acquire)) return false;
  char device[256];
  if (!PortName(n, device, sizeof device)) {
    ReportOpenFailure(n, "", false);
    return false;
  }
  if (!OpenCurrent(device)) {
    ReportOpenFailure(n, device, true);
    return false;
  }
  LogPrintf("COM%d Opened\r\n", n);
  return true;
}

bool OpenCurrentDevice(const char* device) {
  if (g_portAbandoned.load(std::memory_order_acquire)) return false;
  if (!OpenCurrent(device)) {
    ReportOpenFailure(-1, device, true);
    return false;
  }
  LogPrintf("%s Opened\r\n", PortUserName(device).c_str());
  return true;
}
