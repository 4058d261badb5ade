// Text at the edge of the Windows interfaces: every layer keeps text and
// paths as UTF-8, and Windows' wide calls take UTF-16. The narrow ("A")
// calls take the system's code page instead, which cannot spell most user
// names and folders, so no path or argument goes through them.
#pragma once

#include <string>
#include <string_view>

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

// A UTF-8 path as a wide path for the file calls. Windows refuses paths of
// MAX_PATH or more (less for a folder) unless they are given in the "\\?\"
// form, which takes up to 32,767 characters but no relative part, no "/" and
// no "." or ".."; such a path is made absolute and given in that form.
std::wstring WidePath(std::string_view path);

// The same as UTF-8 text, for paths handed on to std::filesystem.
std::string LongPathForm(std::string_view path);

// The system's words for an error code, without the closing full stop and
// line end; "error N" when it has none.
std::string SystemErrorText(unsigned long code);
