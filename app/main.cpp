// varnok-updater: the updater window. Reads no settings; its one option,
// --simulate, runs it against the simulated receiver in this process.
#include "app/simulation.h"
#include "app/updater_app.h"
#include "link/standard_streams.h"

int main(int argc, char** argv) {
  OpenStandardStreams();
  bool simulate = false;
  if (!ParseWindowArguments(argc, argv, simulate)) return kWindowExitUsage;
  if (simulate && !SimulationStart()) return 1;
  {
    CUpdaterApp app;
    app.InitInstance();
  }
  SimulationStop();
  return 0;
}
