// --simulate: the simulated receiver in this process (on a pseudo-terminal on
// POSIX systems, on the line inside the process on Windows), put in the port
// table as COM0.
#include "cli/simulation.h"

#include <cstdio>
#include <string>

#include "cli/console.h"
#include "cli/json_output.h"
#include "cli/progress_bar.h"
#include "front/exit_status.h"
#include "sim/simulated_port.h"
#include "update/flash_blocks.h"
#include "varnok_settings.h"

namespace {

constexpr int kSimulatedPort = 0;  // COM0, the first USB CDC device, as a real receiver would be

}  // namespace

int SimulationStart() {
  if (sim::StartSimulatedPort(kSimulatedPort) == nullptr) {
    std::fprintf(stderr, "varnok-flash: cannot start the simulated receiver\n");
    return kExitFailed;
  }
  return 0;
}

int SimulationVerdict(int status, bool json, bool quiet) {
  sim::SimReceiver* receiver = sim::SimulatedPortReceiver();
  if (receiver == nullptr) return status;
  const bool reset = receiver->Stats().resets > 0;
  // Stopped, the receiver keeps its flash model as the run left it.
  sim::StopSimulatedPort();
  const bool holds = receiver->HoldsImage(g_image);
  std::string verdict = "Simulated Varnok: its flash ";
  if (holds)
    verdict += "holds the firmware image " + std::string(kFirmwareVersion) + " (" + WithThousands(g_image.size()) +
               " bytes)" + (reset ? " and it has reset into it\n" : ", but it was not reset\n");
  else
    verdict += "does not hold the firmware image " + std::string(kFirmwareVersion) + "\n";
  sim::ReleaseSimulatedPort();
  if (json)
    JsonSimulated(holds, reset, verdict.substr(0, verdict.size() - 1));
  else if (!quiet)
    ConsoleSay(verdict.c_str());
  return !holds && status == kExitUpdated ? kExitFailed : status;
}

void SimulationStop() { sim::ReleaseSimulatedPort(); }
