// Where the run logs go on POSIX systems: the XDG state directory.
#include <cstdlib>

#include "log/run_log.h"

const char kRunLogPlace[] = "$XDG_STATE_HOME/varnok/, by default ~/.local/state/varnok/";

std::string RunLogDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative value is to be ignored, as if unset.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/varnok";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return std::string(home) + "/.local/state/varnok";
}
