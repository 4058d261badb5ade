// Programs the benchmark times, each in a process of its own: natively, its
// output on a pipe or a terminal, and varnok-flash.exe under Wine, with the
// CPU it and its prefix's server take.
#pragma once

#include <string>
#include <vector>

namespace bench {

enum class Output { kPipe, kTerminal };

struct ChildRun {
  bool ok = false;
  std::string tail;  // the end of what it wrote
};

// Runs `argv` with `extraEnv`, its standard output (and, on a terminal,
// standard error too) read by this process until it ends. Standard error
// goes to /dev/null with a pipe. ok: it exited with status 0.
ChildRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, Output output);

// `program` found on PATH, or empty.
std::string Find(const char* program);

// One build's programs.
struct FrontEndPrograms {
  std::string flash;   // varnok-flash
  std::string window;  // window_host: the updater window, its port table on one device
  std::string label;   // added to the rows' names when more than one build is timed
};

// varnok-flash.exe builds run under Wine (scripts/wine-run) on COM5 of a
// prefix, COM5 linked to the receiver's pseudo-terminal.
struct WineRuns {
  std::string wineRun;                   // scripts/wine-run
  std::string prefix;                    // the Wine prefix
  std::vector<FrontEndPrograms> builds;  // flash: the .exe; window unused
};

// Links the prefix's COM5 to `device`, making the prefix first if it is new
// (its dosdevices folder comes with it); with none, takes the link away.
// False, said on standard error, when the link cannot be made.
bool LinkCom5(const WineRuns& wine, const std::string& device);

// Runs `exe --port port` under Wine, from a fresh prefix server, which is
// ended afterwards; with `cpu`, the CPU seconds the program and the server
// took.
ChildRun RunUnderWine(const WineRuns& wine, const std::string& exe, const std::string& port, double* cpu);

// CPU a build costs while its port is open on a silent line: a run on a
// pseudo-terminal that never sends (one second of listening, then the
// close) less a run on a port that does not exist, each from a fresh
// server, in CPU seconds a second of listening; the median of `runs` pairs.
double WineRestShare(const WineRuns& wine, const std::string& exe, int runs);

}  // namespace bench
