// UTF-8 and UTF-16 at the edge of the Windows interfaces, and long paths.
#include "log/win32/wide_text.h"

#include <windows.h>

namespace {

// CreateDirectory's own limit is MAX_PATH less room for an 8.3 file name.
constexpr std::size_t kShortPathLimit = MAX_PATH - 12;

// A text shorter than the start compares unequal: substr cuts its count at the text's end.
bool StartsWith(std::wstring_view text, std::wstring_view start) { return text.substr(0, start.size()) == start; }

}  // namespace

std::wstring WideFromUtf8(std::string_view text) {
  // The conversion call fails on a length of zero, so empty text is answered here.
  if (text.empty()) return {};
  // The first call only measures. Given an explicit length, it counts no terminator, so the string
  // comes out exactly as long as its text.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Utf8FromWide(std::wstring_view text) {
  if (text.empty()) return {};
  // For CP_UTF8 the last two arguments must be null, or the call fails.
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr,
                        nullptr);
  return narrow;
}

std::wstring WidePath(std::string_view path) {
  std::wstring wide = WideFromUtf8(path);
  // The limit is 260 - 12 = 248 UTF-16 units, not bytes: 247 pass unchanged, 248 are expanded. A
  // path already prefixed must not be prefixed again.
  if (wide.size() < kShortPathLimit || StartsWith(wide, L"\\\\?\\") || StartsWith(wide, L"\\\\.\\")) return wide;
  // GetFullPathNameW takes the relative part, "/" and ".." away.
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  // The size asked for counted the terminator; this length does not. It reaches size only if the
  // path grew between the calls, as when another thread changes the current directory.
  if (length == 0 || length >= size) return wide;
  full.resize(length);
  // \\server\share\a becomes \\?\UNC\server\share\a.
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

std::string LongPathForm(std::string_view path) {
  // WidePath leaves the long form as it is, so the result can go through it again.
  return WideFromUtf8(path).size() < kShortPathLimit ? std::string(path) : Utf8FromWide(WidePath(path));
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the call stores its own buffer's address in text, hence the cast and the
  // LocalFree.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = length > 0 ? Utf8FromWide(std::wstring_view(text, length)) : std::string();
  LocalFree(text);
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' || reason.back() == '.'))
    reason.pop_back();
  return reason.empty() ? "error " + std::to_string(code) : reason;
}
