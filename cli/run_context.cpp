// What varnok-flash tells a run's file beyond the log.
#include "cli/run_context.h"

#include <cstdlib>

#include "cli/console.h"
#include "link/port_inspect.h"
#include "link/port_names.h"
#include "link/serial_port.h"

namespace {

// "/dev/ttyUSB0, USB 0403:6001 FTDI FT232R USB UART, serial A10K3XYZ,
// /dev/serial/by-id/usb-FTDI_...": what a support call needs to tell the
// receiver and its cable from others.
std::string DeviceWithIdentity(const std::string& path) {
  const PortIdentity identity = InspectPort(path);
  std::string text = path;
  if (identity.vendorId.empty()) return text + ", not a USB device";
  text += ", USB " + identity.vendorId + ":" + identity.productId;
  if (!identity.manufacturer.empty()) text += " " + identity.manufacturer;
  if (!identity.product.empty()) text += " " + identity.product;
  if (!identity.serial.empty()) text += ", serial " + identity.serial;
  if (!identity.alias.empty()) text += ", " + identity.alias;
  return text;
}

}  // namespace

RunLogContext RunContextOf(const CliOptions& options, const std::string& device) {
  RunLogContext context;
  context.frontEnd = "varnok-flash";
  switch (options.mode) {
    case CliMode::kPort: context.frontEnd += " --port " + options.device; break;
    case CliMode::kSimulate: context.frontEnd += " --simulate"; break;
    default: context.frontEnd += ", scanning COM0 to COM" + std::to_string(kPortCount - 1); break;
  }
  if (options.verify) context.frontEnd += " --verify";
  if (options.skipCurrent) context.frontEnd += " --skip-current";
  if (options.json) context.frontEnd += " --json";
  if (!device.empty()) context.device = DeviceWithIdentity(device);
  return context;
}

void NoteReceiverFound(const char* port) {
  const std::string name = port;
  char path[256];
  if (name.starts_with("COM") && PortName(std::atoi(port + 3), path, sizeof path))
    RunLogDevice(name + " " + DeviceWithIdentity(path));
  else
    RunLogDevice(DeviceWithIdentity(name));
}

void NoteOpenFailure(const char* line) {
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  RunLogNote(text + ": " + SerialLastError());
  ConsoleOpenFailure(line);
}
