// What --port takes on Windows, for the usage text.
#include "cli/port_list.h"

const char kDeviceArgumentExample[] = "COM0 to COM59, or a name like \\\\.\\COM75";
