// The port table in force: the platform's, or one a test put in its place.
#include "link/port_names.h"

#include <atomic>
#include <cctype>
#include <cstdlib>

namespace {

// Written by a test before a worker runs; read by the worker's opens and the
// port listing. A sequentially consistent atomic: a table set while a worker
// runs is seen from its next open on.
std::atomic<PortNameTable> g_portNameTable{nullptr};

}  // namespace

void SetPortNameTable(PortNameTable table) { g_portNameTable.store(table); }

bool PlatformPortTableInForce() { return g_portNameTable.load() == nullptr; }

bool PortName(int number, char* name, std::size_t size) {
  const PortNameTable table = g_portNameTable.load();
  return table != nullptr ? table(number, name, size) : PlatformPortName(number, name, size);
}

int ComNumber(std::string_view name) {
  name = PlatformBareComName(name);
  if (name.size() < 4 || std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
      std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
      std::toupper(static_cast<unsigned char>(name[2])) != 'M')
    return -1;
  const std::string_view digits = name.substr(3);
  if (digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      (digits.size() > 1 && digits[0] == '0'))
    return -1;
  const int number = std::atoi(std::string(digits).c_str());
  return number <= kComNumberLimit ? number : -1;
}

bool ComDevicePath(int number, char* name, std::size_t size) {
  if (number < 0) return false;
  return number < kPortCount ? PortName(number, name, size) : PlatformPortNameBeyondTable(number, name, size);
}

std::string PortUserName(std::string_view device) {
  const int number = PlatformBareComName(device) != device ? ComNumber(device) : -1;
  return number >= 0 ? "COM" + std::to_string(number) : std::string(device);
}
