// Where the run logs go on Windows: the user's local application data.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "log/run_log.h"
#include "log/run_log_files.h"
#include "log/state_directory.h"
#include "log/utf8_path.h"
#include "log/win32/wide_text.h"

const char kRunLogPlace[] = "%LOCALAPPDATA%\\Varnok\\logs";

std::string RunLogDirectory() { return StateDirectory(); }

bool MakeRunLogDirectory(const std::string& directory, std::string& reason) {
  return MakeStateDirectory(directory, reason);
}

std::FILE* CreateNewRunLog(const std::string& path) {
  const int fd = _wopen(WidePath(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    _close(fd);
    errno = error;
  }
  return file;
}

// A file the C library has open is shared for reading and writing but not
// for deleting, so an open run log cannot be removed: that is the hold.
void HoldRunLog(std::FILE*) {}

bool RemoveUnusedRunLog(const std::string& path) { return _wunlink(WidePath(path).c_str()) == 0; }

NamedRunLog OpenNamedRunLog(const std::string& path, std::FILE*& file) {
  file = nullptr;
  const int fd =
      _wopen(WidePath(path).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return NamedRunLog::kFailed;
  // A device name (COM5, NUL) opens as a character device, never a file.
  struct _stat64 info {};
  if (_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
    _close(fd);
    return NamedRunLog::kNotRegular;
  }
  // Locked before it is emptied, so a file another run is writing is left
  // whole. Windows' locks keep others from the bytes locked, so the lock is
  // on one byte far past any log's end: readers still see the whole file.
  OVERLAPPED pastTheEnd{};
  pastTheEnd.Offset = 0xFFFFFFFEu;
  pastTheEnd.OffsetHigh = 0x7FFFFFFFu;
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &pastTheEnd)) {
    const DWORD error = GetLastError();
    _close(fd);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return NamedRunLog::kHeld;
    errno = EACCES;
    return NamedRunLog::kFailed;
  }
  if (_chsize_s(fd, 0) != 0 || (file = _fdopen(fd, "wb")) == nullptr) {
    const int error = errno;
    _close(fd);
    errno = error;
    return NamedRunLog::kFailed;
  }
  return NamedRunLog::kOpened;
}

bool AppendToRunLog(std::FILE* file, const char* text, std::size_t length) {
  const int fd = _fileno(file);
  while (length > 0) {
    const unsigned chunk = length < (1u << 20) ? static_cast<unsigned>(length) : (1u << 20);
    const int done = _write(fd, text, chunk);
    if (done <= 0) return false;
    text += done;
    length -= static_cast<std::size_t>(done);
  }
  return true;
}

std::string LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // The C library's %z gives the zone's name here, not its offset.
  TIME_ZONE_INFORMATION zone{};
  const DWORD which = GetTimeZoneInformation(&zone);
  const long bias = zone.Bias + (which == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : 0);
  const long east = -bias;
  char offset[16];
  std::snprintf(offset, sizeof offset, " %c%02ld%02ld", east < 0 ? '-' : '+', (east < 0 ? -east : east) / 60,
                (east < 0 ? -east : east) % 60);
  return std::string(text) + offset;
}

std::string SystemDescription() {
  // GetVersionEx answers as the program's manifest allows; ntdll says what it is.
  using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  std::string text = "Windows";
  if (ntdll != nullptr) {
    const auto getVersion =
        reinterpret_cast<RtlGetVersionCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (getVersion != nullptr && getVersion(&version) == 0)
      text += " " + std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) + "." +
              std::to_string(version.dwBuildNumber);
    using WineVersionCall = const char*(__cdecl*)();
    const auto wineVersion =
        reinterpret_cast<WineVersionCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
    if (wineVersion != nullptr) text += std::string(" (Wine ") + wineVersion() + ")";
  }
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: text += " x64"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: text += " arm64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: text += " x86"; break;
    default: break;
  }
  return text;
}
