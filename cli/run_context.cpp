// What varnok-flash tells a run's file beyond the log.
#include "cli/run_context.h"

#include "cli/console.h"
#include "link/port_inspect.h"
#include "link/port_names.h"
#include "link/serial_port.h"

RunLogContext RunContextOf(const CliOptions& options, const std::string& device) {
  RunLogContext context;
  context.frontEnd = "varnok-flash";
  switch (options.mode) {
    case CliMode::kPort: context.frontEnd += " --port " + options.device; break;
    case CliMode::kSimulate: context.frontEnd += " --simulate"; break;
    // Numbers start at 0, so a table of 60 ports ends at COM59.
    default: context.frontEnd += ", scanning COM0 to COM" + std::to_string(kPortCount - 1); break;
  }
  if (options.verify) context.frontEnd += " --verify";
  if (options.skipCurrent) context.frontEnd += " --skip-current";
  if (options.json) context.frontEnd += " --json";
  // Empty for a scan, whose device is not known yet; NoteReceiverFound names it later.
  if (!device.empty()) context.device = DescribePort(device);
  return context;
}

void NoteReceiverFound(const char* port, const char*) { RunLogDevice(DescribePort(port)); }

void NoteOpenFailure(const PortOpenFailure& failure) {
  std::string text = OpenFailureLine(failure);
  // Without a reason the colon is left out too.
  if (failure.reason[0] != '\0') text += std::string(": ") + failure.reason;
  // The failure goes to the run's file as well as the console, which is handed the failure itself
  // rather than this text.
  RunLogNote(text);
  ConsoleOpenFailure(failure);
}
