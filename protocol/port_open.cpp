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

// Standard output, not the log: the window has no console to show it.
void PrintToStdout(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

// Set by a front end or a test before a worker runs; called by the worker
// when an open fails. Sequentially consistent.
std::atomic<OpenFailureReport> g_openFailureReport{PrintToStdout};

void ReportOpenFailure(const char* format, auto value) {
  char line[320];
  std::snprintf(line, sizeof line, format, value);
  if (const OpenFailureReport report = g_openFailureReport.load()) report(line);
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
  if (!PortName(n, device, sizeof device) || !OpenCurrent(device)) {
    ReportOpenFailure("COM%d not found or busy\r\n", n);
    return false;
  }
  LogPrintf("COM%d Opened\r\n", n);
  return true;
}

bool OpenCurrentDevice(const char* device) {
  if (g_portAbandoned.load(std::memory_order_acquire)) return false;
  if (!OpenCurrent(device)) {
    ReportOpenFailure("%s not found or busy\r\n", device);
    return false;
  }
  LogPrintf("%s Opened\r\n", device);
  return true;
}
