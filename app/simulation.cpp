// The windows' --simulate: the simulated receiver in this process, found by
// the scan as COM0.
#include "app/simulation.h"

#include <cstdio>

#include "sim/simulated_port.h"
#include "update/update_worker.h"

namespace {

constexpr int kSimulatedPort = 0;  // COM0, where the scan looks first

}  // namespace

bool SimulationStart() {
  if (sim::StartSimulatedPort(kSimulatedPort) == nullptr) {
    std::fputs("varnok-updater: cannot start the simulated receiver\n", stderr);
    return false;
  }
  AllowStandInUpdates();  // the device is our own simulated receiver
  return true;
}

void SimulationStop() { sim::ReleaseSimulatedPort(); }
