// varnok-flash's output. When standard output and standard error are the
// same terminal, the bar keeps the bottom row to itself (the rows above
// scroll), so the log is written exactly as it arrives, mid-line dots
// included, and the bar never breaks into it. The streams and the terminal
// are the platform's (cli/terminal.h).
#include "cli/console.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "cli/port_list.h"
#include "cli/progress_bar.h"
#include "cli/terminal.h"
#include "link/serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeldLine = 4096;  // --quiet: a longer line is cut (never the final one)

std::mutex g_lock;  // after the log lock when both are taken
bool g_quiet = false;
bool g_verbose = false;
bool g_barWanted = false;       // standard error is a terminal that takes cursor controls
bool g_sharedTerminal = false;  // standard output is that same terminal
bool g_stopped = false;         // interrupted: the log is no longer passed on
bool g_atLineStart = true;      // the last log byte written was a line end
bool g_barShown = false;
int g_regionRows = 0;  // rows of the terminal when the bottom row was reserved, 0: none
Clock::time_point g_writeStart;
bool g_writing = false;
std::string g_lastBar;
std::string g_heldLine;   // --quiet: the log line being collected
std::string g_finalLine;  // --quiet: the last whole log line
std::string g_deniedDevice;
std::string g_firstFailure;  // the first failed open's reason and help lines
std::string g_firstBusy;     // the same for the first device held by another program

void WriteAll(StdStream stream, const std::string& text) {
  TerminalWrite(stream, text.data(), text.size());
}

std::string SetRegion(int rows) {
  // Setting the scroll region homes the cursor; save and restore around it.
  return "\0337\033[1;" + std::to_string(rows - 1) + "r\0338";
}

void DrawBar(const ProgressState& state) {
  int rows = 0, columns = 80;
  if (!TerminalSize(rows, columns)) rows = 0;
  // The last column stays free: writing there would wrap on some terminals.
  g_lastBar = RenderProgressBar(state, columns - 1);
  if (!g_sharedTerminal) {
    WriteAll(StdStream::kErr, "\r" + g_lastBar + "\033[K");
    g_barShown = true;
    return;
  }
  std::string out;
  if (g_regionRows == 0) {
    // Reserve the bottom row only at a line start: the new line pushed out
    // below must not move a half-written log line.
    if (rows < 3 || !g_atLineStart) return;
    out = "\n" + SetRegion(rows) + "\033[1A";
    g_regionRows = rows;
  } else if (rows >= 3 && rows != g_regionRows) {
    out = SetRegion(rows);  // the window was resized
    g_regionRows = rows;
  }
  out += "\0337\033[" + std::to_string(g_regionRows) + ";1H\033[2K" + g_lastBar + "\0338";
  WriteAll(StdStream::kErr, out);
  g_barShown = true;
}

// Takes the bar off the terminal's bottom row and gives the rows back; the
// bar's last state is written once more where the log stands.
void ReleaseTerminal() {
  if (!g_barShown) return;
  g_barShown = false;
  if (!g_sharedTerminal) {
    WriteAll(StdStream::kErr, "\r" + g_lastBar + "\033[K\n");
    return;
  }
  std::string out;
  if (g_regionRows != 0)
    out = "\0337\033[" + std::to_string(g_regionRows) + ";1H\033[2K\033[r\0338";
  g_regionRows = 0;
  if (!g_atLineStart) out += "\n";
  out += g_lastBar + "\n";
  g_atLineStart = true;
  WriteAll(StdStream::kErr, out);
}

void HoldLine(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (g_heldLine.size() < kMaxHeldLine) g_heldLine += text[i];
    if (text[i] == '\n') {
      g_finalLine.swap(g_heldLine);
      g_heldLine.clear();
    }
  }
}

}  // namespace

void ConsoleBegin(bool quiet, bool verbose) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_quiet = quiet;
  g_verbose = verbose;
  const TerminalTraits traits = TerminalBegin();
  g_barWanted = !quiet && traits.bar;
  g_sharedTerminal = traits.shared;
  g_stopped = false;
  g_atLineStart = true;
  g_barShown = false;
  g_regionRows = 0;
  g_writing = false;
  g_heldLine.clear();
  g_finalLine.clear();
  g_deniedDevice.clear();
  g_firstFailure.clear();
  g_firstBusy.clear();
}

void ConsoleLog(const char* text, std::size_t length) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_stopped || length == 0) return;
  if (g_quiet) {
    HoldLine(text, length);
    return;
  }
  TerminalWrite(StdStream::kOut, text, length);
  g_atLineStart = text[length - 1] == '\n';
}

void ConsoleProgress(std::size_t done, std::size_t total) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_barWanted || g_stopped) return;
  const Clock::time_point now = Clock::now();
  if (!g_writing) {
    g_writing = true;
    g_writeStart = now;
  }
  ProgressState state;
  state.done = done;
  state.total = total;
  state.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - g_writeStart);
  DrawBar(state);
}

void ConsoleOpenFailure(const char* line) {
  // This thread's failed open, just now.
  const std::string reason = SerialLastError();
  const SerialErrorKind kind = SerialLastErrorKind();
  const std::string device = SerialLastErrorDevice();
  // The holder of a busy device is looked up now, while it still holds it.
  // Permission has its own hint at the end of the run.
  const std::string help = kind == SerialErrorKind::kPermission ? std::string() : OpenFailureHelp("  ");
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_deniedDevice.empty() && kind == SerialErrorKind::kPermission) g_deniedDevice = device;
  if (g_firstFailure.empty()) g_firstFailure = reason + "\n" + help;
  if (g_firstBusy.empty() && kind == SerialErrorKind::kBusy) g_firstBusy = reason + "\n" + help;
  if (g_verbose && !g_stopped)
    WriteAll(StdStream::kErr, std::string(line) + "  " + reason + "\n" + help);
}

std::string ConsoleFirstOpenFailure(bool busyOnly) {
  std::lock_guard<std::mutex> hold(g_lock);
  return busyOnly ? g_firstBusy : g_firstFailure;
}

std::string ConsoleDeniedDevice() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_deniedDevice;
}

void ConsoleInterrupted() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_stopped = true;
  ReleaseTerminal();
  TerminalEnd();
  // The line of our own that follows starts at the left edge.
  if (!g_atLineStart && g_sharedTerminal) TerminalWrite(StdStream::kErr, "\n", 1);
  g_atLineStart = true;
}

void ConsoleEnd() {
  std::lock_guard<std::mutex> hold(g_lock);
  ReleaseTerminal();
  if (g_quiet && !g_stopped) WriteAll(StdStream::kOut, g_finalLine);
  TerminalEnd();
}

void ConsoleSay(const char* line) {
  std::lock_guard<std::mutex> hold(g_lock);
  TerminalWrite(StdStream::kOut, line, std::strlen(line));
}

void ConsoleComplain(const char* line) {
  std::lock_guard<std::mutex> hold(g_lock);
  TerminalWrite(StdStream::kErr, line, std::strlen(line));
}
