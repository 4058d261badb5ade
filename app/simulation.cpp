// The windows' --simulate: the simulated receiver in this process (on a
// pseudo-terminal on POSIX systems, on the line inside the process on
// Windows), found by the scan as COM0.
#include "app/simulation.h"

#include <cstdio>
#include <memory>
#include <string>

#include "link/port_names.h"
#include "link/serial_port.h"
#include "sim/sim_receiver.h"
#include "update/update_worker.h"

namespace {

constexpr int kSimulatedPort = 0;  // COM0, where the scan looks first

// Main thread only, before the window runs and after it has ended; the
// worker's opens read g_simulatedDevice through the port table meanwhile,
// which nothing writes while the window runs.
std::unique_ptr<sim::SimReceiver> g_receiver;
std::string g_simulatedDevice;

bool SimulatedPortName(int number, char* name, std::size_t size) {
  if (number != kSimulatedPort) return false;
  const int written = std::snprintf(name, size, "%s", g_simulatedDevice.c_str());
  return written > 0 && static_cast<std::size_t>(written) < size;
}

}  // namespace

bool SimulationStart() {
  sim::SimOptions options;
  options.baud = kLineBaud;  // as fast as a real receiver, so the run looks like one
  g_receiver = std::make_unique<sim::SimReceiver>(options);
  if (!g_receiver->Start()) {
    g_receiver.reset();
    std::fputs("varnok-updater: cannot start the simulated receiver\n", stderr);
    return false;
  }
  g_simulatedDevice = g_receiver->DevicePath();
  SetPortNameTable(SimulatedPortName);
  AllowStandInUpdates();  // the device is our own simulated receiver
  return true;
}

void SimulationStop() {
  if (!g_receiver) return;
  g_receiver->Stop();
  SetPortNameTable(nullptr);
  g_receiver.reset();
}
