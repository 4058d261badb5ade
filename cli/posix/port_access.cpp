// What --port takes on POSIX systems, for the usage text.
#include "cli/port_list.h"

const char kDeviceArgumentExample[] = "a path like /dev/ttyACM0, or COM0 to COM59";
