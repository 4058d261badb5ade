// Device strings made safe to show: one pass over the UTF-8.
#include "log/printable_text.h"

// Needs `at` below text.size(), since the lead byte is read unchecked. After a 0 return, `code`
// may hold a partial value.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and
  // leads from 0xF5 pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2, least = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3, least = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4, least = 0x10000;
  else
    return 0;
  if (at + length > text.size()) return 0;
  // The mask keeps the lead's payload bits, 0x0F for three bytes: E2 82 AC gives 0x2, 0x82, then
  // 0x20AC.
  code = lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  // The lead's range alone still admits E0 80 80 (overlong), ED A0 80 (U+D800) and F4 90 80 80
  // (0x110000).
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool PrintableCharacter(char32_t code) {
  if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;  // C0, DEL, C1
  switch (code) {
    case 0x061C:  // Arabic letter mark
    case 0x200E:
    case 0x200F:  // left-to-right, right-to-left marks
    case 0x2028:
    case 0x2029:  // line and paragraph separators
      return false;
    default: break;
  }
  return !(code >= 0x202A && code <= 0x202E) &&  // embeddings and overrides
         !(code >= 0x2066 && code <= 0x2069);    // isolates
}

std::string PrintableText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const std::size_t length = Utf8SequenceAt(text, at, code);
    if (length == 0 || !PrintableCharacter(code)) {
      shown += kReplacedCharacter;
      // Skipping one bad byte keeps what follows: C3 41 becomes "?A", while a valid C2 9B becomes
      // a single "?".
      at += length == 0 ? 1 : length;
    } else {
      shown.append(text.substr(at, length));
      at += length;
    }
  }
  return shown;
}
