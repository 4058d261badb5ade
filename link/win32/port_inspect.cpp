// Serial ports on Windows: which exist (the system's list and the table's
// ports that answer), and the friendly name and USB identity the Device
// Manager shows for a COM port, from SetupAPI. Who holds a busy port is not
// something Windows tells other programs, so no holder is named.
#include "link/port_inspect.h"

#include <windows.h>
// clang-format off
#include <devguid.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/port_names.h"
#include "log/printable_text.h"
#include "log/win32/wide_text.h"

namespace {

// "COM5" from "COM5:", "\\.\COM12" or "COM5"; empty for other names.
std::string ComNameOf(const std::string& device) {
  std::string name = device;
  if (name.starts_with("\\\\.\\")) name = name.substr(4);
  if (!name.empty() && name.back() == ':') name.pop_back();
  if (name.size() < 4) return {};
  for (int i = 0; i < 3; ++i) name[i] = static_cast<char>(std::toupper(name[i]));
  if (!name.starts_with("COM") || name.find_first_not_of("0123456789", 3) != std::string::npos) return {};
  return name;
}

// The texts in UTF-8 from the wide calls: a friendly name is in the
// system's language, which its code page may not spell.
std::string RegistryString(HKEY key, const wchar_t* value) {
  wchar_t text[256] = {};
  DWORD size = sizeof text - sizeof text[0];
  DWORD type = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return Utf8FromWide(text);
}

std::string Property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  wchar_t text[512] = {};
  if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, reinterpret_cast<BYTE*>(text),
                                         sizeof text - sizeof text[0], nullptr))
    return {};
  return Utf8FromWide(text);
}

// The four hex digits after `tag` ("VID_") in a hardware ID, lower case.
std::string IdAfter(const std::string& hardwareId, const char* tag) {
  const std::size_t at = hardwareId.find(tag);
  if (at == std::string::npos || at + std::strlen(tag) + 4 > hardwareId.size()) return {};
  std::string id = hardwareId.substr(at + std::strlen(tag), 4);
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id.find_first_not_of("0123456789abcdef") == std::string::npos ? id : std::string();
}

}  // namespace

PortIdentity InspectPort(const std::string& device) {
  PortIdentity identity;
  const std::string com = ComNameOf(device);
  if (com.empty()) return identity;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return identity;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    const std::string portName = RegistryString(key, L"PortName");
    RegCloseKey(key);
    if (_stricmp(portName.c_str(), com.c_str()) != 0) continue;
    identity.alias = Property(set, info, SPDRP_FRIENDLYNAME);
    identity.manufacturer = Property(set, info, SPDRP_MFG);
    identity.usbPort = Property(set, info, SPDRP_LOCATION_INFORMATION);
    const std::string hardwareId = Property(set, info, SPDRP_HARDWAREID);
    identity.vendorId = IdAfter(hardwareId, "VID_");
    identity.productId = IdAfter(hardwareId, "PID_");
    if (!identity.vendorId.empty()) {
      // "USB\VID_0403&PID_6001\A10K3XYZ": the last part is the serial number
      // when the device has one ("&" in it means Windows made it up).
      wchar_t instance[512] = {};
      if (SetupDiGetDeviceInstanceIdW(set, &info, instance, sizeof instance / sizeof instance[0], nullptr)) {
        const std::string id = Utf8FromWide(instance);
        const std::size_t slash = id.rfind('\\');
        if (slash != std::string::npos && id.find('&', slash) == std::string::npos)
          identity.serial = id.substr(slash + 1);
      }
    }
    break;
  }
  SetupDiDestroyDeviceInfoList(set);
  // What the device and its driver chose: never shown as controls.
  for (std::string* text : {&identity.alias, &identity.manufacturer, &identity.serial, &identity.usbPort})
    *text = PrintableText(*text);
  return identity;
}

// Windows gives the USB device's identity and the place it is plugged in;
// a unit of the same kind without a serial number, swapped at the same place
// between two looks, is not told apart.
std::string DeviceInstance(const std::string& device) {
  if (!DevicePresent(device.c_str())) return {};
  const PortIdentity identity = InspectPort(device);
  return identity.vendorId + ":" + identity.productId + "\n" + identity.serial + "\n" + identity.usbPort;
}

std::vector<PortHolder> PortHolders(const std::string&, bool& likely) {
  likely = false;
  return {};
}

const bool kPlatformHasUdev = false;
std::string InstalledUdevRule() { return {}; }

void SetInspectRoots(const char*, const char*, const char*) {}

void SetInspectSysfsRoot(const char*) {}

bool DevicePresent(const char* device) {
  // No access asked for: the port's settings and lines are left alone.
  const HANDLE handle = CreateFileW(WideFromUtf8(device).c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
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
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      char value[256];
      DWORD valueSize = sizeof value;
      char data[64] = {};
      DWORD dataSize = sizeof data - 1;
      DWORD type = 0;
      const LONG result =
          RegEnumValueA(key, i, value, &valueSize, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize);
      if (result == ERROR_NO_MORE_ITEMS) break;
      if (result != ERROR_SUCCESS || type != REG_SZ) continue;
      if (_strnicmp(data, "COM", 3) != 0 || data[3] == '\0' ||
          std::strspn(data + 3, "0123456789") != std::strlen(data + 3) || std::strlen(data) > 6)
        continue;
      const int number = std::atoi(data + 3);
      char device[256];
      if (!PortName(number, device, sizeof device)) std::snprintf(device, sizeof device, "\\\\.\\COM%d", number);
      if (std::none_of(ports.begin(), ports.end(), [number](const PresentPort& p) { return p.number == number; }))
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
