// --json: a single run's events. Each object is written with one write, so lines from the worker's
// log, the reader's log and the progress hook never mix, and the station
// reading a pipe gets whole lines.
#include "cli/json_output.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "cli/child_process.h"
#include "cli/terminal.h"
#include "front/exit_status.h"
#include "link/port_inspect.h"
#include "link/port_names.h"

namespace {

// Everything below is guarded by g_lock: set by JsonBegin on the main thread
// before the worker starts, then written and read by the log sink (the
// worker's and the reader's calls), the progress hook (the worker) and
// JsonEnd (the main thread, once the worker is done or abandoned).
std::mutex g_lock;
std::string g_device;                        // the --port device, or the COM name the scan found
std::string g_serial;                        // its USB serial number, empty if it has none
std::string g_line;                          // the log line being collected
bool g_verifyOnly = false;                   // --verify: the run writes nothing
bool g_checking = false;                     // the progress is the verify's until its verify event
std::string g_reached;                       // an interrupted run's place, as a person reads it
std::size_t g_blocksDone = 0, g_blocks = 0;  // and its blocks, g_blocks 0 before the pass

void Write(const std::string& line) { TerminalWrite(StdStream::kOut, line.data(), line.size()); }

// The caller holds g_lock. The line is passed with its end, so the "text" member shows the "\r\n"
// in escaped form.
void WriteLogLine(const std::string& line) {
  JsonObject log("log");
  if (!g_device.empty()) log.Text("device", g_device);
  Write(log.Text("text", line).Line());
}

}  // namespace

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
    // An empty device string leaves nothing to inspect, and the "serial" member is then left out.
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
  for (const int block : outcome.differing) differing += (differing.empty() ? "" : ",") + std::to_string(block);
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
    // JsonEnd leaves "open_failure" out when it gets null.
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
      result.Number("blocks_done", static_cast<double>(g_blocksDone))
          .Number("blocks", static_cast<double>(g_blocks));
  }
  result.Number("seconds", JsonElapsed(), 3);
  // Said by the run itself: its parent cannot learn it once it has ended.
  if (const long rss = OwnPeakRssKib(); rss > 0) result.Number("max_rss_kib", static_cast<double>(rss));
  Write(result.Line());
  TerminalEnd();
}
