// The programs users run, timed against the paced simulated receiver: an
// ideal host, varnok-flash into a pipe and in a terminal with its bar, and
// the updater window; each one's host time a command and its excess over the
// ideal host, all in one run.
#pragma once

#include <string>
#include <vector>

#include "bench/child_programs.h"
#include "sim/sim_receiver.h"

namespace bench {

// Runs the ideal host and each build's front ends `runs` times, in turns,
// each run against a fresh receiver with `paced`, and prints the table; with
// Wine builds, also what each costs at rest on a silent line. False if an
// update did not succeed.
bool PrintFrontEnds(const sim::SimOptions& paced, const std::vector<FrontEndPrograms>& builds,
                    const WineRuns& wine, int runs);

}  // namespace bench
