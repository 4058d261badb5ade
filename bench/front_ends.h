// The programs users run, timed against the paced simulated receiver: an
// ideal host, varnok-flash into a pipe and in a terminal with its bar, and
// the updater window; each one's host time a command and its excess over the
// ideal host, all in one run.
#pragma once

#include <string>
#include <vector>

#include "sim/sim_receiver.h"

namespace bench {

// One build's programs.
struct FrontEndPrograms {
  std::string flash;   // varnok-flash
  std::string window;  // window_host: the updater window, its port table on one device
  std::string label;   // added to the rows' names when more than one build is timed
};

// varnok-flash.exe builds run under Wine (scripts/wine-run) on COM5 of a
// prefix, COM5 linked to the receiver's pseudo-terminal.
struct WineRuns {
  std::string wineRun;  // scripts/wine-run
  std::string prefix;   // the Wine prefix
  std::vector<FrontEndPrograms> builds;  // flash: the .exe; window unused
};

// Runs the ideal host and each build's front ends `runs` times, in turns,
// each run against a fresh receiver with `paced`, and prints the table; with
// Wine builds, also what each costs at rest on a silent line. False if an
// update did not succeed.
bool PrintFrontEnds(const sim::SimOptions& paced, const std::vector<FrontEndPrograms>& builds,
                    const WineRuns& wine, int runs);

}  // namespace bench
