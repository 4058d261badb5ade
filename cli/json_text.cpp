// JSON text for varnok-flash's lines: strings escaped, objects built field
// by field, and the run's clock that stamps every line.
#include "cli/json_text.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "log/printable_text.h"

namespace {

using Clock = std::chrono::steady_clock;

// The run's clock, for every line whichever thread writes it.
std::atomic<Clock::rep> g_runStart{Clock::now().time_since_epoch().count()};

}  // namespace

void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A byte outside valid UTF-8 stands for the Latin-1 character of its
      // number. What would drive a terminal that shows the line (the C1
      // controls, the bidirectional ones) is escaped: the line reads back
      // the same, and a person reading it sees no control act.
      char32_t code = 0;
      const std::size_t length = Utf8SequenceAt(text, i, code);
      if (length == 0) code = c;
      if (!PrintableCharacter(code)) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
        out += escaped;
      } else if (length > 0) {
        out.append(text.substr(i, length));
      } else {
        AppendUtf8(out, code);
      }
      i += length > 0 ? length : 1;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

JsonObject::JsonObject(std::string_view event) : m_body("{\"event\":" + JsonString(event)) {}

JsonObject& JsonObject::Text(std::string_view name, std::string_view value) {
  return Raw(name, JsonString(value));
}

JsonObject& JsonObject::Number(std::string_view name, double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return Raw(name, text);
}

JsonObject& JsonObject::Raw(std::string_view name, std::string_view json) {
  if (m_body.size() > 1) m_body += ",";
  m_body += JsonString(name) + ":";
  m_body += json;
  return *this;
}

JsonObject& JsonObject::Bool(std::string_view name, bool value) { return Raw(name, value ? "true" : "false"); }

std::string JsonObject::Closed() const { return m_body + "}"; }

std::string JsonObject::Line() const {
  JsonObject stamped = *this;
  stamped.Number("v", kJsonSchemaVersion).Number("elapsed", JsonElapsed(), kJsonElapsedDecimals);
  return stamped.Closed() + "\n";
}

void JsonRunBegins() { g_runStart.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

double JsonElapsed() {
  const Clock::time_point start{Clock::duration(g_runStart.load(std::memory_order_relaxed))};
  return std::chrono::duration<double>(Clock::now() - start).count();
}
