// A simulated receiver in this process, found by the scan as one port of the
// table: the front ends' --simulate. On a pseudo-terminal on POSIX systems,
// on the line inside the process on Windows.
#pragma once

#include "sim/sim_receiver.h"

namespace sim {

// Starts a receiver paced at the line's own rate, so a run looks like one on
// a real receiver, and names its device as COM`port` in the port table (no
// other number names anything). nullptr when it cannot start. Main thread,
// before a worker starts.
SimReceiver* StartSimulatedPort(int port);

// Stops the receiver and gives the port table back to the system. The
// receiver's flash and counts stay readable until the next start. Main
// thread, once the worker has ended.
void StopSimulatedPort();

// The receiver started last, or nullptr.
SimReceiver* SimulatedPortReceiver();

// Stops the receiver if it runs, and destroys it, so nothing of it is left
// for the program's exit. Main thread.
void ReleaseSimulatedPort();

}  // namespace sim
