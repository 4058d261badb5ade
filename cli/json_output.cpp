// --json. Each object is written with one write, so lines from the worker's
// log, the reader's log and the progress hook never mix, and the station
// reading a pipe gets whole lines.
#include "cli/json_output.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "cli/child_process.h"
#include "cli/terminal.h"
#include "front/exit_status.h"
#include "link/port_inspect.h"
#include "link/port_names.h"
#include "log/printable_text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Everything below is guarded by g_lock: set by JsonBegin on the main thread
// before the worker starts, then written and read by the log sink (the
// worker's and the reader's calls), the progress hook (the worker) and
// JsonEnd (the main thread, once the worker is done or abandoned).
std::mutex g_lock;
std::string g_device;     // the --port device, or the COM name the scan found
std::string g_serial;     // its USB serial number, empty if it has none
std::string g_line;       // the log line being collected
bool g_verifyOnly = false;  // --verify: the run writes nothing
bool g_checking = false;    // the progress is the verify's until its verify event
std::string g_reached;      // an interrupted run's place, as a person reads it
std::size_t g_blocksDone = 0, g_blocks = 0;  // and its blocks, g_blocks 0 before the pass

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

void Write(const std::string& line) { TerminalWrite(StdStream::kOut, line.data(), line.size()); }

// The run's clock, for every line whichever thread writes it.
std::atomic<Clock::rep> g_runStart{Clock::now().time_since_epoch().count()};

constexpr int kElapsedDecimals = 3;
constexpr std::string_view kElapsedField = ",\"elapsed\":";

void WriteLogLine(const std::string& line) {
  JsonObject log("log");
  if (!g_device.empty()) log.Text("device", g_device);
  Write(log.Text("text", line).Line());
}

}  // namespace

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

JsonObject::JsonObject(std::string_view event) : body_("{\"event\":" + JsonString(event)) {}

JsonObject& JsonObject::Text(std::string_view name, std::string_view value) {
  return Raw(name, JsonString(value));
}

JsonObject& JsonObject::Number(std::string_view name, double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return Raw(name, text);
}

JsonObject& JsonObject::Raw(std::string_view name, std::string_view json) {
  if (body_.size() > 1) body_ += ",";
  body_ += JsonString(name) + ":";
  body_ += json;
  return *this;
}

JsonObject& JsonObject::Bool(std::string_view name, bool value) {
  return Raw(name, value ? "true" : "false");
}

std::string JsonObject::Closed() const { return body_ + "}"; }

std::string JsonObject::Line() const {
  JsonObject stamped = *this;
  stamped.Number("v", kJsonSchemaVersion).Number("elapsed", JsonElapsed(), kElapsedDecimals);
  return stamped.Closed() + "\n";
}

void JsonRunBegins() {
  g_runStart.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

double JsonElapsed() {
  const Clock::time_point start{Clock::duration(g_runStart.load(std::memory_order_relaxed))};
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const char* JsonConfirm(const VerifyOutcome& outcome) {
  if (!outcome.confirmAsked) return "not_asked";
  switch (outcome.confirm.verdict) {
    case ConfirmVerdict::kApproved: return "approved";
    case ConfirmVerdict::kRefused: return "refused";
    case ConfirmVerdict::kContradicted: return "contradicted";
    case ConfirmVerdict::kNoAnswer: return "no_answer";
    case ConfirmVerdict::kCutShort: return "cut_short";
  }
  return "no_answer";
}

const char* JsonOutcome(int status, bool verifyOnly, std::string_view verdict) {
  if (verifyOnly && status == kExitUpdated) return "holds";
  if (verifyOnly && status == kExitFailed) return "differs";
  if (status == kExitUpdated && verdict == "holds") return "current";
  if (status == kExitFailed && (verdict == "unfinished" || verdict == "crossed")) return "not_verified";
  switch (status) {
    case kExitUpdated: return "updated";
    case kExitFailed: return "failed";
    case kExitNotFound: return "not_found";
    case kExitBusy: return "busy";
    case kExitNoPermission: return "no_permission";
    default: return status >= 128 ? "interrupted" : "error";
  }
}

std::string JsonRestamped(std::string_view line) {
  const std::size_t at = line.rfind(kElapsedField);
  if (at == std::string_view::npos || !line.ends_with("}")) return std::string(line);
  const std::string_view number = line.substr(at + kElapsedField.size(),
                                              line.size() - 1 - at - kElapsedField.size());
  if (number.empty() || number.find_first_not_of("0123456789.") != std::string_view::npos)
    return std::string(line);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%.*f", kElapsedDecimals, JsonElapsed());
  return std::string(line.substr(0, at + kElapsedField.size())) + stamp + "}";
}

void JsonBegin(const std::string& device, bool verifyOnly, bool verifyFirst) {
  std::lock_guard<std::mutex> hold(g_lock);
  (void)TerminalBegin();  // binary standard output where the platform needs it
  JsonRunBegins();
  g_device = device;
  g_serial = device.empty() ? std::string() : InspectPort(device).serial;
  g_line.clear();
  g_verifyOnly = verifyOnly;
  g_checking = verifyOnly || verifyFirst;
  g_reached.clear();
  g_blocksDone = g_blocks = 0;
}

void JsonReached(std::string_view text, std::size_t blocksDone, std::size_t blocks) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_reached = text;
  g_blocksDone = blocksDone;
  g_blocks = blocks;
}

void JsonSimulated(bool holds, bool reset, std::string_view text) {
  std::lock_guard<std::mutex> hold(g_lock);
  Write(JsonObject("simulated").Bool("holds", holds).Bool("reset", reset).Text("text", text).Line());
}

void JsonLog(const char* text, std::size_t length) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (std::size_t i = 0; i < length; ++i) {
    g_line += text[i];
    if (text[i] != '\n') continue;
    WriteLogLine(g_line);
    g_line.clear();
  }
}

void JsonFound(const char* port, const char* device) {
  std::lock_guard<std::mutex> hold(g_lock);
  // The --port device names itself; the scan's receiver goes by its COM name.
  if (g_device.empty()) {
    g_device = port;
    if (device[0] != '\0') g_serial = InspectPort(device).serial;
  }
  JsonObject found("found");
  found.Text("device", g_device);
  if (!g_serial.empty()) found.Text("serial", g_serial);
  Write(found.Line());
}

void JsonProgress(std::size_t done, std::size_t total) {
  std::lock_guard<std::mutex> hold(g_lock);
  JsonObject progress("progress");
  if (!g_device.empty()) progress.Text("device", g_device);
  progress.Number("done", static_cast<double>(done)).Number("total", static_cast<double>(total));
  progress.Number("percent", total == 0 ? 0.0 : static_cast<double>(done * 100 / total));
  progress.Text("stage", g_checking ? "checked" : "written");
  Write(progress.Line());
}

void JsonVerify(const VerifyOutcome& outcome) {
  std::lock_guard<std::mutex> hold(g_lock);
  JsonObject verify("verify");
  if (!g_device.empty()) verify.Text("device", g_device);
  std::string differing;
  for (const int block : outcome.differing)
    differing += (differing.empty() ? "" : ",") + std::to_string(block);
  verify.Bool("holds", outcome.verdict == VerifyVerdict::kHolds)
      .Text("verdict", VerdictWord(outcome.verdict))
      .Number("blocks", outcome.blocks)
      .Number("checked", outcome.checked)
      .Bool("complete", outcome.complete)
      .Raw("differing", "[" + differing + "]")
      .Bool("crossed", outcome.crossed)
      .Text("confirm", JsonConfirm(outcome));
  if (outcome.confirm.verdict != ConfirmVerdict::kNoAnswer) {
    char returned[8];
    std::snprintf(returned, sizeof returned, "%04x", outcome.confirm.returned);
    verify.Number("confirm_status", outcome.confirm.status).Text("returned_cs", returned);
  }
  Write(verify.Line());
  // What follows is the update's writing, if anything.
  if (!g_verifyOnly) g_checking = false;
}

const char* JsonOpenFailure(SerialErrorKind kind) {
  switch (kind) {
    case SerialErrorKind::kNone: return nullptr;
    case SerialErrorKind::kNotFound: return "not_found";
    case SerialErrorKind::kPermission: return "permission";
    case SerialErrorKind::kBusy: return "busy";
    case SerialErrorKind::kConfiguration: return "configuration";
    case SerialErrorKind::kOther: return "other";
  }
  return "other";
}

void JsonEnd(int status, const RunOutcome& outcome, SerialErrorKind openFailure) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_line.empty()) WriteLogLine(g_line);
  g_line.clear();
  JsonObject result("result");
  if (!g_device.empty()) result.Text("device", g_device);
  if (!g_serial.empty()) result.Text("serial", g_serial);
  result.Number("status", status);
  // The worker's final line says how the run ended; an interrupted run has none.
  const bool finished = status < 128;
  result.Text("result", finished ? outcome.finalLine : std::string("interrupted"));
  result.Text("outcome", JsonOutcome(status, g_verifyOnly,
                                     outcome.verdict ? VerdictWord(*outcome.verdict) : std::string_view()));
  if (const char* name = JsonOpenFailure(openFailure)) result.Text("open_failure", name);
  if (!finished && !g_reached.empty()) {
    result.Text("reached", g_reached);
    if (g_blocks > 0)
      result.Number("blocks_done", static_cast<double>(g_blocksDone)).Number("blocks", static_cast<double>(g_blocks));
  }
  result.Number("seconds", JsonElapsed(), 3);
  // Said by the run itself: its parent cannot learn it once it has ended.
  if (const long rss = OwnPeakRssKib(); rss > 0) result.Number("max_rss_kib", static_cast<double>(rss));
  Write(result.Line());
  TerminalEnd();
}

namespace {

struct Reader {
  std::string_view text;
  std::size_t at = 0;

  void Space() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' ||
                                text[at] == '\n'))
      ++at;
  }
  bool Take(char c) {
    Space();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  bool Hex4(unsigned& value) {
    if (at + 4 > text.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[at++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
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
      fields[name] = value;
    } while (reader.Take(','));
    if (!reader.Take('}')) return false;
  }
  reader.Space();
  return reader.at == line.size();
}
