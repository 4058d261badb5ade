/*
 * Installs an override for each test environment variable that is set and leaves the normal lookup
 * alone for the others; the port lookup put in place, FilePortName, opens its file anew on every
 * call.
 */
#include "support/test_port_table.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "link/port_inspect.h"
#include "link/port_names.h"
#include "link/receiver_usb_id.h"

namespace {

bool FilePortName(int number, char* name, std::size_t size) {
  const char* file = std::getenv("VARNOK_TEST_PORT_TABLE");
  if (file == nullptr || number < 0 || number >= kPortCount) return false;
  std::ifstream table(file);
  std::string line;
  // Reads number + 1 lines, so COM2 is the third; a table that ends sooner has no such port.
  for (int n = 0; n <= number; ++n)
    if (!std::getline(table, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() || line == "-") return false;
  const int written = std::snprintf(name, size, "%s", line.c_str());
  return written > 0 && static_cast<std::size_t>(written) < size;
}

}  // namespace

void UseTestPortTable() {
  const char* file = std::getenv("VARNOK_TEST_PORT_TABLE");
  if (file != nullptr && *file != '\0') SetPortNameTable(FilePortName);
  const char* sysfs = std::getenv("VARNOK_TEST_SYSFS_ROOT");
  if (sysfs != nullptr && *sysfs != '\0') SetInspectSysfsRoot(sysfs);
  // The environment's own string, there for the whole run.
  if (const char* id = std::getenv("VARNOK_TEST_USB_ID")) SetReceiverUsbIdForTesting(id);
}
