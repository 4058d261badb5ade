// The station: several receivers at once (--port given more than once, or
// --all) and one after another (--watch). Each receiver is updated by a
// varnok-flash of its own, started with --port DEVICE --json, so every run
// keeps the core's single port; this process only starts them, reads their
// lines, shows their progress and sums up.
#pragma once

#include "cli/arguments.h"

// Runs the station for kSeveralPorts, kAll or kWatch and returns the exit status:
// 0 when every receiver was updated, otherwise the worst of theirs.
int RunStation(const CliOptions& options);
