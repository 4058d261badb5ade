// The state directory on Windows: the user's local application data, where
// the run logs are all it keeps.
#include "log/state_directory.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

#include "log/utf8_path.h"
#include "log/win32/wide_text.h"

// The wide environment: the narrow one spells the user's folder in the
// system's code page, with "?" for what it cannot spell.
std::string StateDirectory() {
  const DWORD size = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (size <= 1) return {};
  std::wstring local(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", local.data(), size);
  if (length == 0 || length >= size) return {};
  local.resize(length);
  // A folder too long for the plain form is handed on in the long one.
  return LongPathForm(Utf8FromWide(local) + "\\Varnok\\logs");
}

bool MakeStateDirectory(const std::string& directory, std::string& reason) {
  std::error_code error;
  std::filesystem::create_directories(Utf8Path(directory), error);
  if (error) reason = error.message();
  return !error;
}
