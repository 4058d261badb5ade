// A run's fixed cost, stage by stage: whole runs of varnok-flash, from its
// start to its exit, against an ideal host's whole run on the same paced
// receiver, in turns.
#pragma once

#include <vector>

#include "bench/child_programs.h"
#include "sim/sim_receiver.h"

namespace bench {

// Runs each build's varnok-flash (log into a pipe) and the ideal host
// `runs` times in turns, each against a fresh receiver with `paced`, and
// prints each stage's median and spread. False if a run did not succeed.
bool PrintWholeRuns(const sim::SimOptions& paced, const std::vector<FrontEndPrograms>& builds, int runs);

}  // namespace bench
