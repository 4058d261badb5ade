// The window's lines after a scan that found no receiver, from the help about
// a failed open that the terminal uses too (front/open_failure_help.h).
#include "app/scan_hints.h"

#include <string>
#include <vector>

#include "front/open_failure_help.h"
#include "link/device_access.h"
#include "link/port_names.h"
#include "link/serial_port.h"
#include "log/log.h"

namespace {

// The first device of the run that another program held, and who that was
// with the fix; the first that refused this user. Worker thread only:
// cleared as its run begins, read as it ends.
std::string g_busyDevice;
std::string g_busyHolder;
std::string g_refusedDevice;
int g_absentPorts = 0;  // ports of the scan with no device at all

}  // namespace

void ScanHintsBegin() {
  g_busyDevice.clear();
  g_refusedDevice.clear();
  g_absentPorts = 0;
}

void ScanHintsOpenFailure(const PortOpenFailure& failure) {
  if (failure.port >= 0 && (failure.device[0] == '\0' ||
                            (failure.kind == SerialErrorKind::kNotFound && !DevicePresent(failure.device))))
    ++g_absentPorts;
  if (failure.kind == SerialErrorKind::kPermission && g_refusedDevice.empty()) g_refusedDevice = failure.device;
  if (!g_busyDevice.empty() || failure.kind != SerialErrorKind::kBusy) return;
  g_busyDevice = failure.device;
  const BusyDeviceHelp busy = HelpForBusyDevice(g_busyDevice);
  g_busyHolder = busy.holderText.empty() ? std::string("held by another program") : busy.holderText;
  if (!busy.fix.empty()) g_busyHolder += "; " + busy.fix;
}

void ScanHintsLog() {
  // No serial device at all: the receiver is not plugged in, switched off or
  // on a cable that carries no data.
  if (g_absentPorts >= kPortCount)
    LogPrintf(
        "No serial device is plugged in: move the power switch on Varnok to 'ADS-B' and the "
        "mode switch to 'Apple', plug it into a USB port with a data cable, wait a few seconds "
        "and press \"Find and Program Varnok\" again\r\n");
  if (!g_busyDevice.empty()) LogPrintf("%s is busy, %s\r\n", g_busyDevice.c_str(), g_busyHolder.c_str());
  const std::string fix = g_refusedDevice.empty() ? std::string() : PermissionFix(g_refusedDevice);
  if (!fix.empty()) LogPrintf("No permission to open %s; %s\r\n", g_refusedDevice.c_str(), fix.c_str());
}
