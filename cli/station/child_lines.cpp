// The station's reading of its children's JSON lines.
#include "cli/station/child_lines.h"

#include <cstdio>

#include "cli/json_text.h"

// Puts the station's clock on a child's JSON line and takes a flat JSON object apart into a map of
// fields. Restamping works on the text alone, and gives the line back unchanged unless just digits
// and dots stand between the last elapsed field and the closing brace. Parsing moves one Reader
// along the line: its methods share the position `at`, and a false from String, Nested or Value
// ends the parse.
std::string JsonRestamped(std::string_view line) {
  const std::size_t at = line.rfind(kJsonElapsedField);
  if (at == std::string_view::npos || !line.ends_with("}")) return std::string(line);
  const std::string_view number =
      line.substr(at + kJsonElapsedField.size(), line.size() - 1 - at - kJsonElapsedField.size());
  if (number.empty() || number.find_first_not_of("0123456789.") != std::string_view::npos)
    return std::string(line);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%.*f", kJsonElapsedDecimals, JsonElapsed());
  return std::string(line.substr(0, at + kJsonElapsedField.size())) + stamp + "}";
}

namespace {

struct Reader {
  std::string_view text;
  std::size_t at = 0;

  void Space() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  }
  bool Take(char c) {
    Space();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  // Shifts the digits in from the left: "00e9" gives 0, 0, 0xE and then 0xE9. No space is skipped
  // first, and a failure can leave `at` partway through the digits.
  bool Hex4(unsigned& value) {
    if (at + 4 > text.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[at++];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  bool String(std::string& out) {
    if (!Take('"')) return false;
    out.clear();
    while (at < text.size()) {
      const char c = text[at++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= text.size()) return false;
      const char e = text[at++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF && at + 6 <= text.size() && text[at] == '\\' &&
              text[at + 1] == 'u') {
            at += 2;
            unsigned low = 0;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // A nested array or object, kept as its text.
  bool Nested(std::string& out) {
    const std::size_t from = at;
    int depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      // Strings are skipped whole, so a bracket inside one, as in ["]"], leaves the depth alone.
      // `at` still stands on the quote here, because String takes it itself.
      if (c == '"') {
        std::string skipped;
        if (!String(skipped)) return false;
        continue;
      }
      ++at;
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) {
        out = std::string(text.substr(from, at - from));
        return true;
      }
    }
    return false;
  }
  bool Value(std::string& out) {
    Space();
    if (at >= text.size()) return false;
    if (text[at] == '"') return String(out);
    if (text[at] == '[' || text[at] == '{') return Nested(out);
    // A bare word is kept as text without a check of what it says; an empty one, as in {"a":},
    // fails.
    const std::size_t from = at;
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ' ') ++at;
    out = std::string(text.substr(from, at - from));
    return !out.empty();
  }
};

}  // namespace

bool ParseJsonObject(std::string_view line, JsonFields& fields) {
  Reader reader{line};
  fields.clear();
  if (!reader.Take('{')) return false;
  if (!reader.Take('}')) {
    do {
      std::string name, value;
      if (!reader.String(name) || !reader.Take(':') || !reader.Value(value)) return false;
      // A name given twice keeps its last value. A comma must be followed by another name, so
      // {"a":1,} fails, with "a" already left in `fields`.
      fields[name] = value;
    } while (reader.Take(','));
    if (!reader.Take('}')) return false;
  }
  reader.Space();
  return reader.at == line.size();
}
