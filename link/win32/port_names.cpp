// Port numbers to device names on Windows: "COM%d:" up to COM9; from COM10 on
// only the device namespace form "\\.\COM%d" reaches the port.
#include <cstdio>

#include "link/port_names.h"

bool PlatformPortName(int number, char* name, std::size_t size) {
  if (number < 0 || number >= kPortCount) return false;
  const int written = number > 9 ? std::snprintf(name, size, "\\\\.\\COM%d", number)
                                 : std::snprintf(name, size, "COM%d:", number);
  return written > 0 && static_cast<std::size_t>(written) < size;
}
