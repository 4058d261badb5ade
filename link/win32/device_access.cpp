// Device permission on Windows: a COM port that refuses access is held by
// another program; no group grants it, so there is nothing to fix.
#include "link/device_access.h"

bool DeviceRefusesPermission(const char*) { return false; }

std::string PermissionFix(const std::string&) { return {}; }
