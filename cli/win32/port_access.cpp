// Which ports exist on Windows: a COM device exists when opening it fails for
// any reason but a missing name. A port that refuses access is held by another
// program; no group grants it, so there is no permission fix to give.
#include "cli/port_list.h"

#include <windows.h>

const char kDeviceArgumentExample[] = "COM0 to COM59, or a name like \\\\.\\COM75";

bool DevicePresent(const char* device) {
  // No access asked for: the port's settings and lines are left alone.
  const HANDLE handle = CreateFileA(device, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return true;
  }
  const DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

std::string PermissionFix(const std::string&) { return {}; }
