// The programs users run, timed against the paced simulated receiver: an
// ideal host, varnok-flash into a pipe and in a terminal with its bar, and
// the updater window; each one's host time a command and its excess over the
// ideal host, all in one run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/child_programs.h"
#include "sim/sim_receiver.h"

namespace bench {

// The ideal host: one thread, at the updater's reader's priority, that
// writes `commands` (a whole clean update's) and blocks in read until each
// reply is complete, with the update's own
// waits before the confirm and the reset; with `listen`, first waits for one
// frame from the receiver, as a host must before its first command.
bool IdealHost(const std::string& device, const std::vector<std::vector<uint8_t>>& commands, bool listen);

// Runs the ideal host and each build's front ends `runs` times, in turns,
// each run against a fresh receiver with `paced`, and prints the table; with
// Wine builds, also what each costs at rest on a silent line. False if an
// update did not succeed.
bool PrintFrontEnds(const sim::SimOptions& paced, const std::vector<FrontEndPrograms>& builds,
                    const WineRuns& wine, int runs);

}  // namespace bench
