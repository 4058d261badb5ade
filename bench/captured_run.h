// A program the benchmark starts in a process of its own, its whole standard
// output read here until it ends, timed from its start to its reaping.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace bench {

struct CapturedRun {
  bool started = false;
  int status = -1;     // its exit status, or 128 + the signal that ended it
  double seconds = 0;  // from the spawn to the reaping
  rusage used{};       // what wait4 says it used (its children's included)
  std::string out;     // all it wrote to standard output
};

// Starts `argv` with this process's environment and standard input from
// /dev/null; standard error stays ours unless `quietErrors`, then it goes to
// /dev/null. Says on standard error, as `who`, when it cannot be started.
CapturedRun RunCapturing(const std::vector<std::string>& argv, bool quietErrors, const char* who);

}  // namespace bench
