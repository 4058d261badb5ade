// Port numbers to device paths on Linux: USB CDC receivers appear as
// /dev/ttyACM*, USB-UART bridges as /dev/ttyUSB*.
#include <cstdio>

#include "link/port_names.h"

bool PlatformPortName(int number, char* name, std::size_t size) {
  if (number < 0 || number >= kPortCount) return false;
  const int written = number < 30 ? std::snprintf(name, size, "/dev/ttyACM%d", number)
                                  : std::snprintf(name, size, "/dev/ttyUSB%d", number - 30);
  return written > 0 && static_cast<std::size_t>(written) < size;
}

const int kComNumberLimit = kPortCount - 1;
const char kComNumberRange[] = "COM0 to COM59";

bool PlatformPortNameBeyondTable(int, char*, std::size_t) { return false; }

std::string_view PlatformBareComName(std::string_view name) { return name; }
