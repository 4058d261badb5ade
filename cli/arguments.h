// varnok-flash's command line: what to do, read from argv.
#pragma once

#include <string>
#include <vector>

#include "front/exit_status.h"

// kSeveralPorts (--port more than once), kAll and kWatch are the station's
// (cli/station/station.h).
enum class CliMode { kScan, kOnePort, kListPorts, kSimulate, kHelp, kVersion, kSeveralPorts, kAll, kWatch };

struct CliOptions {
  CliMode mode = CliMode::kScan;
  std::string device;                // kOnePort: the device to update
  bool quiet = false;                // only the run's final line, from the finished event; no progress bar
  bool verbose = false;              // ports that cannot be opened, named on standard error
  bool allPorts = false;             // kListPorts: every row of the table, present or not
  std::string logFile;               // the run's log goes here instead of the state directory
  std::string error;                 // non-empty: bad usage, one line naming the argument
  std::vector<std::string> devices;  // kOnePort, kSeveralPorts: every --port device in order
  bool json = false;                 // JSON lines on standard output instead of the log
  bool verify = false;               // only read back and compare; nothing is written
  bool skipCurrent = false;          // verify first; a receiver that holds the image is not written
  bool noReset = false;              // with skipCurrent: nor is it reset
};

// Reads the arguments after the program name. --help and --version end the
// reading where they stand; the first bad argument ends it with `error` set.
CliOptions ParseArguments(int argc, const char* const* argv);

// The arguments of the station's child that updates `device`: --port DEVICE
// --json and every flag of the station's own that the option table
// (cli/options.h) marks as a child's too.
std::vector<std::string> ChildArguments(const CliOptions& options, const std::string& device);

// The usage text, made from the option table, with the platform's device
// names and run log folder.
std::string UsageText();
