// Where the run logs go on Windows: the user's local application data.
#include <cstdlib>

#include "log/run_log.h"

const char kRunLogPlace[] = "%LOCALAPPDATA%\\Varnok\\logs";

std::string RunLogDirectory() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || local[0] == '\0') return {};
  return std::string(local) + "\\Varnok\\logs";
}
