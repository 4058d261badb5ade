// --simulate on Windows: the simulated receiver in this process on the serial
// line inside it (link/in_process_line.h), there being no pseudo-terminals,
// put in the port table as COM0.
#include "cli/simulation.h"

#include <cstdio>
#include <memory>
#include <string>

#include "cli/arguments.h"
#include "cli/console.h"
#include "cli/progress_bar.h"
#include "link/port_names.h"
#include "link/serial_port.h"
#include "sim/sim_receiver.h"
#include "update/flash_blocks.h"
#include "varnok_settings.h"

const bool kSimulationAvailable = true;

namespace {

constexpr int kSimulatedPort = 0;  // COM0, the first USB CDC device, as a real receiver would be

// Main thread only, before the worker starts and after it has ended; the
// worker's opens read g_simulatedDevice through the port table meanwhile,
// which nothing writes while it runs.
std::unique_ptr<sim::SimReceiver> g_receiver;
std::string g_simulatedDevice;

bool SimulatedPortName(int number, char* name, std::size_t size) {
  if (number != kSimulatedPort) return false;
  const int written = std::snprintf(name, size, "%s", g_simulatedDevice.c_str());
  return written > 0 && static_cast<std::size_t>(written) < size;
}

}  // namespace

int SimulationStart() {
  sim::SimOptions options;
  options.baud = kLineBaud;  // as fast as a real receiver, so the run looks like one
  g_receiver = std::make_unique<sim::SimReceiver>(options);
  if (!g_receiver->Start()) {
    g_receiver.reset();
    std::fprintf(stderr,
                 "varnok-flash: cannot start the simulated receiver\n");
    return kExitFailed;
  }
  g_simulatedDevice = g_receiver->DevicePath();
  SetPortNameTable(SimulatedPortName);
  return 0;
}

int SimulationVerdict(int status) {
  if (!g_receiver) return status;
  const bool reset = g_receiver->Stats().resets > 0;
  SimulationStop();
  // Stop() leaves the flash model as the run left it.
  const bool holds = g_receiver->HoldsImage(g_image);
  g_receiver.reset();
  std::string verdict = "Simulated Varnok: its flash ";
  if (holds)
    verdict += "holds the firmware image " + std::string(kFirmwareVersion) + " (" +
               WithThousands(g_image.size()) + " bytes)" +
               (reset ? " and it has reset into it\n" : ", but it was not reset\n");
  else
    verdict += "does not hold the firmware image " + std::string(kFirmwareVersion) + "\n";
  ConsoleSay(verdict.c_str());
  return !holds && status == kExitUpdated ? kExitFailed : status;
}

void SimulationStop() {
  if (!g_receiver) return;
  g_receiver->Stop();
  SetPortNameTable(nullptr);
}
