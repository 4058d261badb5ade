// The window's command line, and varnok-updater --simulate: the window
// against the simulated receiver in this process, put in the port table as
// COM0, so the program can be tried without hardware. For both windows.
#pragma once

#include <string>
#include <vector>

// What the window's command line asks for.
enum class WindowCommand { kRun, kHelp, kVersion };

// The window's command line, of both programs: --simulate sets `simulate`;
// --help and --version end the reading where they stand; any other argument
// is put in `toolkit`, for the window's toolkit to take or refuse (Qt's own
// -style NAME, -platform NAME).
WindowCommand ParseWindowArguments(int argc, char** argv, bool& simulate, std::vector<std::string>& toolkit);

// What --help and --version print.
std::string WindowUsageText();
std::string WindowVersionText();

// One line on standard error for arguments nobody took; the program then
// exits with kExitUsage (front/exit_status.h).
void RefuseWindowArguments(const std::vector<std::string>& arguments);

// Starts the receiver and puts it in the port table as COM0. False after one
// line on standard error that says why not.
bool SimulationStart();

// Stops the receiver and gives the port table back to the system.
void SimulationStop();
