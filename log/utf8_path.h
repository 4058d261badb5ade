// Paths kept as UTF-8 text, made std::filesystem paths and back. A path made
// from a plain std::string takes the system's code page on Windows, which
// spells few user names and folders; one made from UTF-8 code units is the
// same path on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

inline std::filesystem::path Utf8Path(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string Utf8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}
