// One update from the command line: the worker on its own thread, the log and
// the bar on the console, Ctrl-C, and the exit status.
#pragma once

#include "cli/arguments.h"

// Runs the scan (kScan), the named device (kOnePort) or the simulated receiver
// (kSimulate) and returns the exit status.
int RunUpdate(const CliOptions& options);
