// varnok-updater: the updater window. Reads no settings; its options are
// --simulate, which runs it against the simulated receiver in this process,
// --help, --version, and the toolkit's own.
#include <cstdio>
#include <string>
#include <vector>

#include "app/simulation.h"
#include "app/updater_app.h"
#include "front/exit_status.h"
#include "link/standard_streams.h"

int main(int argc, char** argv) {
  OpenStandardStreams();
  bool simulate = false;
  std::vector<std::string> toolkit;
  switch (ParseWindowArguments(argc, argv, simulate, toolkit)) {
    case WindowCommand::kHelp:
      std::fputs(WindowUsageText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : kExitOutput;
    case WindowCommand::kVersion:
      std::fputs(WindowVersionText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : kExitOutput;
    case WindowCommand::kRun: break;
  }
  {
    CUpdaterApp app(toolkit);
    if (const std::vector<std::string> unknown = app.UnknownArguments(); !unknown.empty()) {
      RefuseWindowArguments(unknown);
      return kExitUsage;
    }
    if (simulate && !SimulationStart()) return kExitFailed;
    app.InitInstance();
  }
  SimulationStop();
  return 0;
}
