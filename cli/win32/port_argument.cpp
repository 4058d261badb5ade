// What --port takes on Windows, for the usage text.
#include "cli/port_argument.h"

const char kDeviceArgumentExample[] = "a COM port Windows lists: COM75, COM75: or \\\\.\\COM75";
