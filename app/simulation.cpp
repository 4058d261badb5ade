// The windows' command line and their --simulate: the simulated receiver in
// this process, found by the scan as COM0.
#include "app/simulation.h"

#include <cstdio>
#include <cstring>

#include "log/run_log.h"
#include "sim/simulated_port.h"
#include "update/update_worker.h"
#include "app/window_run.h"
#include "varnok_settings.h"

namespace {

// WindowUsageText spells out COM0 by hand, so a change here needs the same change there.
constexpr int kSimulatedPort = 0;  // COM0, where the scan looks first

}  // namespace

// Options are compared whole and argv[0] is skipped. For "--simulate -style fusion -h" the result
// is kHelp, with `simulate` true and `toolkit` holding "-style" and "fusion" in that order, so an
// option's value still follows its name.
WindowCommand ParseWindowArguments(int argc, char** argv, bool& simulate, std::vector<std::string>& toolkit) {
  simulate = false;
  toolkit.clear();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--simulate") == 0)
      simulate = true;
    else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
      return WindowCommand::kHelp;
    else if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0)
      return WindowCommand::kVersion;
    else
      toolkit.emplace_back(argv[i]);
  }
  return WindowCommand::kRun;
}

std::string WindowUsageText() {
  return "usage: varnok-updater [--simulate] [-h | --help] [-V | --version] [toolkit options]\n"
         "Opens the Varnok Firmware Updater window, which finds a Varnok receiver on a USB\n"
         "serial port and updates it with the embedded firmware " +
         std::string(kFirmwareVersion) +
         ".\n"
         "\n"
         "  --simulate      update a simulated receiver inside this program, found as COM0\n"
         "  -h, --help      show this text\n"
         "  -V, --version   show the updater's and the embedded firmware's versions\n"
         "The window toolkit's own options are passed on to it (Qt: -style NAME,\n"
         "-platform NAME).\n"
         "Each run's log is kept in " +
         std::string(kRunLogPlace) + "\n";
}

std::string WindowVersionText() {
  return "varnok-updater " + std::string(kUpdaterVersion) + "\nembedded Varnok firmware " +
         std::string(kFirmwareVersion) + (kStandInFirmware ? " (stand-in)" : "") + "\n";
}

// `arguments` must not be empty, as front() is read unchecked; main tests this first. Only the
// first argument is named, however many there are.
void RefuseWindowArguments(const std::vector<std::string>& arguments) {
  std::fprintf(stderr, "varnok-updater: unknown argument '%s' (see varnok-updater --help)\n",
               arguments.front().c_str());
}

bool SimulationStart() {
  if (sim::StartSimulatedPort(kSimulatedPort) == nullptr) {
    std::fputs("varnok-updater: cannot start the simulated receiver\n", stderr);
    return false;
  }
  AllowStandInUpdates();  // the device is our own simulated receiver
  WindowRunSimulated();
  return true;
}

// main calls this after the block holding CUpdaterApp has closed, so the app is destroyed first,
// and also after runs without --simulate.
void SimulationStop() { sim::ReleaseSimulatedPort(); }
