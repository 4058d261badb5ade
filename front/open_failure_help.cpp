// The help about a device that did not open, from the port facts of link/.
#include "front/open_failure_help.h"

#include "link/device_access.h"

// Looks up the holders and the port's identity at the time of the call, so the answer can differ
// between two calls.
BusyDeviceHelp HelpForBusyDevice(const std::string& device) {
  BusyDeviceHelp help;
  // PortHolders also sets holdersLikely through its reference parameter, so this call has to come
  // before HolderText reads the flag.
  help.holders = PortHolders(device, help.holdersLikely);
  if (!help.holders.empty()) help.holderText = HolderText(help.holders, help.holdersLikely);
  help.fix = HolderFix(help.holders, InspectPort(device));
  return help;
}

std::string OpenFailureHelp(SerialErrorKind kind, const std::string& device, const std::string& indent) {
  switch (kind) {
    case SerialErrorKind::kPermission: {
      const std::string fix = PermissionFix(device);
      return fix.empty() ? std::string() : indent + fix + "\n";
    }
    case SerialErrorKind::kBusy: {
      const BusyDeviceHelp busy = HelpForBusyDevice(device);
      // With no holder named there is no fix either, because HolderFix gives one only for a holder
      // called ModemManager.
      if (busy.holders.empty()) return {};
      std::string help = indent + busy.holderText + "\n";
      if (!busy.fix.empty()) help += indent + busy.fix + "\n";
      return help;
    }
    default: return {};
  }
}
