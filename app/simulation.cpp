// The windows' command line and their --simulate: the simulated receiver in
// this process, found by the scan as COM0.
#include "app/simulation.h"

#include <cstdio>
#include <cstring>

#include "sim/simulated_port.h"
#include "update/update_worker.h"

namespace {

constexpr int kSimulatedPort = 0;  // COM0, where the scan looks first

}  // namespace

bool ParseWindowArguments(int argc, char** argv, bool& simulate) {
  simulate = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--simulate") == 0) {
      simulate = true;
      continue;
    }
    std::fprintf(stderr, "varnok-updater: unknown argument '%s'; usage: varnok-updater [--simulate]\n", argv[i]);
    return false;
  }
  return true;
}

bool SimulationStart() {
  if (sim::StartSimulatedPort(kSimulatedPort) == nullptr) {
    std::fputs("varnok-updater: cannot start the simulated receiver\n", stderr);
    return false;
  }
  AllowStandInUpdates();  // the device is our own simulated receiver
  return true;
}

void SimulationStop() { sim::ReleaseSimulatedPort(); }
