// The device a --port argument names: a COM name of the table, or the
// device's own name.
#include "cli/port_argument.h"

#include <cctype>

#include "link/port_names.h"

bool DeviceForPortArgument(const std::string& argument, std::string& device) {
  // A COM name in any of the platform's spellings ("COM12", and on Windows
  // "COM12:" and "\\.\COM12") is that port, the table's device within it.
  if (const int number = ComNumber(argument); number >= 0) {
    char name[256];
    if (!ComDevicePath(number, name, sizeof name)) return false;
    device = name;
    return true;
  }
  // Any other name that starts with COM and has no path in it is meant as a
  // COM number, and refused, never opened as a file of that name.
  const bool comPrefix = argument.size() >= 3 && std::toupper(static_cast<unsigned char>(argument[0])) == 'C' &&
                         std::toupper(static_cast<unsigned char>(argument[1])) == 'O' &&
                         std::toupper(static_cast<unsigned char>(argument[2])) == 'M';
  if (comPrefix && argument.find_first_of("/\\:") == std::string::npos) return false;
  device = argument;
  return true;
}
