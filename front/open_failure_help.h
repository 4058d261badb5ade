// The help about a device that did not open, built once for both front ends:
// who holds a busy device and how to free it, or how to get permission.
#pragma once

#include <string>
#include <vector>

#include "link/port_inspect.h"
#include "link/serial_port.h"

// Who holds a busy device, looked up now while it still holds it, and how to
// free it.
struct BusyDeviceHelp {
  std::vector<PortHolder> holders;  // empty where the system names none
  bool holdersLikely = false;       // the holders are guessed, not seen holding it
  std::string holderText;           // "held by ModemManager (pid 812)", empty with no holder
  std::string fix;                  // how to free it, empty where none is known
};
BusyDeviceHelp HelpForBusyDevice(const std::string& device);

// The lines that explain a failed open of `device` just now, each ending
// "\n" and indented by `indent`: who holds a busy device and how to free it,
// or how to get permission. Empty for other failures.
std::string OpenFailureHelp(SerialErrorKind kind, const std::string& device, const std::string& indent);
