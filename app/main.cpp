// varnok-updater: the updater window. Reads no settings; its one option,
// --simulate, runs it against the simulated receiver in this process.
#include <cstdio>
#include <cstring>

#include "app/simulation.h"
#include "app/updater_app.h"
#include "link/standard_streams.h"

namespace {

constexpr int kExitUsage = 64;  // bad command line

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  bool simulate = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--simulate") == 0) {
      simulate = true;
      continue;
    }
    std::fprintf(stderr, "varnok-updater: unknown argument '%s'; usage: varnok-updater [--simulate]\n", argv[i]);
    return kExitUsage;
  }
  if (simulate && !SimulationStart()) return 1;
  {
    CUpdaterApp app;
    app.InitInstance();
  }
  SimulationStop();
  return 0;
}
