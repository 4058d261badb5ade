// --simulate: the simulated receiver in this process, as COM0 (sim/: on a
// pseudo-terminal on POSIX systems, on the line inside the process on
// Windows).
#pragma once

// Starts the receiver and puts it in the port table as COM0. Returns 0, or
// the exit status after one line on standard error that says why not.
int SimulationStart();

// After a finished run: stops the receiver and says on standard output
// whether its flash holds the image (under --json as a "simulated" object;
// under --quiet not at all, the final line being the one line). Returns
// `status`, or kExitFailed where the run ended "Update successful" and the
// flash does not hold the image.
int SimulationVerdict(int status, bool json, bool quiet);

// After an interrupted run: stops the receiver, saying nothing.
void SimulationStop();
