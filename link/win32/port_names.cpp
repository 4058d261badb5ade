// Port numbers to device names on Windows: "COM%d:" up to COM9; from COM10 on
// only the device namespace form "\\.\COM%d" reaches the port. Beyond the
// scan's table, every number the system's COM port database gives out.
#include <cstdio>

#include "link/port_names.h"

bool PlatformPortName(int number, char* name, std::size_t size) {
  if (number < 0 || number >= kPortCount) return false;
  const int written =
      number > 9 ? std::snprintf(name, size, "\\\\.\\COM%d", number) : std::snprintf(name, size, "COM%d:", number);
  return written > 0 && static_cast<std::size_t>(written) < size;
}

const int kComNumberLimit = 4096;  // the COM port database's highest number
const char kComNumberRange[] = "COM0 to COM4096";

bool PlatformPortNameBeyondTable(int number, char* name, std::size_t size) {
  if (number < kPortCount || number > kComNumberLimit) return false;
  const int written = std::snprintf(name, size, "\\\\.\\COM%d", number);
  return written > 0 && static_cast<std::size_t>(written) < size;
}

std::string_view PlatformBareComName(std::string_view name) {
  if (name.size() > 4 && name.substr(0, 4) == "\\\\.\\")
    name.remove_prefix(4);
  else if (!name.empty() && name.back() == ':')
    name.remove_suffix(1);
  return name;
}
