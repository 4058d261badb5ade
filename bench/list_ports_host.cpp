// varnok-flash as built, with one difference: the port table is read from the
// file named first on the command line (one device a line, COM0 first), so
// the benchmark's pseudo-terminals are the devices --list-ports finds.
//   list_ports_host TABLE [varnok-flash arguments]
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cli/flash_main.h"
#include "link/port_names.h"

namespace {

std::vector<std::string> g_devices;

bool TableDevice(int number, char* name, std::size_t size) {
  if (number < 0 || static_cast<std::size_t>(number) >= g_devices.size()) return false;
  const int written = std::snprintf(name, size, "%s", g_devices[static_cast<std::size_t>(number)].c_str());
  return written > 0 && static_cast<std::size_t>(written) < size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: list_ports_host TABLE [varnok-flash arguments]\n");
    return 64;
  }
  std::ifstream table(argv[1]);
  for (std::string line; std::getline(table, line);)
    if (!line.empty() && static_cast<int>(g_devices.size()) < kPortCount) g_devices.push_back(line);
  SetPortNameTable(TableDevice);
  argv[1] = argv[0];  // the program's name, then its own arguments
  return FlashMain(argc - 1, argv + 1);
}
