// --simulate on Windows: the simulated receiver runs on POSIX pseudo-terminals
// only, so the option is refused as bad usage, in one line.
#include "cli/simulation.h"

#include <cstdio>

#include "cli/arguments.h"

const bool kSimulationAvailable = false;

int SimulationStart() {
  std::fputs(
      "varnok-flash: --simulate is not available on Windows (the simulated receiver needs POSIX "
      "pseudo-terminals)\n",
      stderr);
  return kExitUsage;
}

int SimulationVerdict(int status) { return status; }

void SimulationStop() {}
