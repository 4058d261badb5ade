// varnok-updater --simulate: the window against the simulated receiver in
// this process, put in the port table as COM0, so the program can be tried
// without hardware. For both windows.
#pragma once

// Starts the receiver and puts it in the port table as COM0. False after one
// line on standard error that says why not.
bool SimulationStart();

// Stops the receiver and gives the port table back to the system.
void SimulationStop();
