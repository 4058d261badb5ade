// Which ports exist on Windows: those the system lists under SERIALCOMM, and
// any COM device whose open fails for a reason other than a missing name. A
// port that refuses access is held by another program; no group grants it,
// so there is no permission fix to give.
#include "cli/port_list.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/port_names.h"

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


std::vector<PresentPort> PresentPorts() {
  // The system's list of serial ports: each value's data is a port's name.
  std::vector<PresentPort> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      char value[256];
      DWORD valueSize = sizeof value;
      char data[64] = {};
      DWORD dataSize = sizeof data - 1;
      DWORD type = 0;
      const LONG result = RegEnumValueA(key, i, value, &valueSize, nullptr, &type,
                                        reinterpret_cast<BYTE*>(data), &dataSize);
      if (result == ERROR_NO_MORE_ITEMS) break;
      if (result != ERROR_SUCCESS || type != REG_SZ) continue;
      if (_strnicmp(data, "COM", 3) != 0 || data[3] == '\0' ||
          std::strspn(data + 3, "0123456789") != std::strlen(data + 3) || std::strlen(data) > 6)
        continue;
      const int number = std::atoi(data + 3);
      char device[256];
      if (!PortName(number, device, sizeof device))
        std::snprintf(device, sizeof device, "\\\\.\\COM%d", number);
      if (std::none_of(ports.begin(), ports.end(),
                       [number](const PresentPort& p) { return p.number == number; }))
        ports.push_back({number, device});
    }
    RegCloseKey(key);
  }
  // And the table's ports that answer: a port can exist without being in that
  // list (one a program maps to a device of its own, as Wine does).
  for (int n = 0; n < kPortCount; ++n) {
    char device[256];
    if (std::none_of(ports.begin(), ports.end(), [n](const PresentPort& p) { return p.number == n; }) &&
        PortName(n, device, sizeof device) && DevicePresent(device))
      ports.push_back({n, device});
  }
  std::sort(ports.begin(), ports.end(),
            [](const PresentPort& a, const PresentPort& b) { return a.number < b.number; });
  return ports;
}
