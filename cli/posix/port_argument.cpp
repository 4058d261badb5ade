// What --port takes on POSIX systems, for the usage text.
#include "cli/port_argument.h"

const char kDeviceArgumentExample[] = "a path like /dev/ttyACM0, or COM0 to COM59";
