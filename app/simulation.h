// The window's command line, and varnok-updater --simulate: the window
// against the simulated receiver in this process, put in the port table as
// COM0, so the program can be tried without hardware. For both windows.
#pragma once

// The window's command line, of both programs: true with `simulate` set for
// --simulate or nothing; false after one line on standard error for any
// other argument (the program then exits with kWindowExitUsage).
bool ParseWindowArguments(int argc, char** argv, bool& simulate);
constexpr int kWindowExitUsage = 64;  // bad command line

// Starts the receiver and puts it in the port table as COM0. False after one
// line on standard error that says why not.
bool SimulationStart();

// Stops the receiver and gives the port table back to the system.
void SimulationStop();
