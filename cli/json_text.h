// JSON text for varnok-flash's lines: a string escaped so that it cannot
// drive a terminal, an object built field by field, and the run's clock that
// stamps each line. The run's events are json_output.h's.
#pragma once

#include <string>
#include <string_view>

// `text` as a JSON string, quotes included. Quotes, backslashes and every
// character PrintableText would replace (C0 and C1 controls, DEL, the
// bidirectional controls) are escaped, so the line reads back as it was and
// still cannot drive a terminal that shows it; a byte that is not part of
// valid UTF-8 stands for the character of the same number (as in Latin-1),
// so any device name or log text gives valid JSON.
std::string JsonString(std::string_view text);

// The version of the lines' schema, in every line as "v". It goes up when a
// field changes its meaning or goes; new events and fields leave it.
constexpr int kJsonSchemaVersion = 1;

// A line's "elapsed", the last field of every line, and its decimals.
constexpr std::string_view kJsonElapsedField = ",\"elapsed\":";
constexpr int kJsonElapsedDecimals = 3;

// The run's clock: every line carries the seconds since it began as
// "elapsed". It starts with the program; JsonRunBegins starts it again.
void JsonRunBegins();
double JsonElapsed();

// Builds one object: {"event":"...", then fields in the order added. Made
// without an event, it holds the fields alone (a row inside a list).
class JsonObject {
 public:
  JsonObject() = default;
  explicit JsonObject(std::string_view event);
  JsonObject& Text(std::string_view name, std::string_view value);
  JsonObject& Number(std::string_view name, double value, int decimals = 0);
  JsonObject& Bool(std::string_view name, bool value);
  JsonObject& Raw(std::string_view name, std::string_view json);  // already JSON
  // The object closed: a row inside a list.
  std::string Closed() const;
  // A line of its own: closed after "v" and "elapsed" (the last field, so
  // that JsonRestamped finds it), with a line end.
  std::string Line() const;

 private:
  std::string m_body = "{";
};

// Appends the character `code` to `out` in UTF-8.
void AppendUtf8(std::string& out, unsigned code);
