// varnok-flash's output. When standard output and standard error are the
// same terminal, the bar keeps the bottom row to itself (the rows above
// scroll), so the log is written exactly as it arrives, mid-line dots
// included, and the bar never breaks into it. The streams and the terminal
// are the platform's (cli/terminal.h).
//
// The worker and the reader never write to the streams themselves: they
// queue the text (and the bar's latest state) and go on with the update, and
// a writer thread of the console's own writes it in the order it came, about
// 60 times a second, without being woken for each call. A terminal or pipe
// that falls far behind holds the worker up, so the queue stays bounded.
#include "cli/console.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/port_list.h"
#include "cli/progress_bar.h"
#include "cli/terminal.h"
#include "link/serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeldLine = 4096;  // --quiet: a longer line is cut (never the final one)
// Queued bytes at which a caller waits for the writer: far more than a
// terminal needs for a whole update's bursts, small enough to stay bounded.
constexpr std::size_t kFarBehind = 64 * 1024;
// The writer looks at the queue this often by itself, so a log call need not
// wake it (a system call on the worker's way); only this much queued text
// wakes it sooner.
constexpr std::chrono::milliseconds kWriterPeriod{16};
constexpr std::size_t kWakeWriter = 4096;
constexpr std::size_t kBarBytes = 128;  // what a bar's state counts for in the queue

// What the writer thread is given, in the order the calls came.
struct Piece {
  enum class Kind { kLog, kOutLine, kErrLine, kBar } kind = Kind::kLog;
  std::string text;      // kLog, kOutLine, kErrLine
  ProgressState state;   // kBar
};

// The queue between the callers and the writer thread.
std::mutex g_queueLock;  // after the log lock when both are taken
std::condition_variable g_queueFilled;  // the writer waits for pieces
std::condition_variable g_queueDrained;  // callers far behind wait for room
std::vector<Piece> g_queue;
std::size_t g_queuedBytes = 0;
bool g_writerRunning = false;  // a writer thread takes the pieces
bool g_writerStop = false;     // it ends once the queue is empty
bool g_stopped = false;        // interrupted: the log is no longer passed on
bool g_writing = false;        // the bar's clock has started
Clock::time_point g_writeStart;
std::string g_deniedDevice;
std::string g_firstFailure;  // the first failed open's reason and help lines
std::string g_firstBusy;     // the same for the first device held by another program
std::thread g_writer;

// The streams' state: the writer thread's while it runs, the main thread's
// before and after, handed over by starting and joining the writer.
std::mutex g_lock;
bool g_quiet = false;
bool g_verbose = false;
bool g_barWanted = false;       // standard error is a terminal that takes cursor controls
bool g_sharedTerminal = false;  // standard output is that same terminal
bool g_atLineStart = true;      // the last log byte written was a line end
bool g_barShown = false;
int g_regionRows = 0;  // rows of the terminal when the bottom row was reserved, 0: none
std::string g_lastBar;
std::string g_heldLine;   // --quiet: the log line being collected
std::string g_finalLine;  // --quiet: the last whole log line

void WriteAll(StdStream stream, const std::string& text) {
  TerminalWrite(stream, text.data(), text.size());
}

std::string SetRegion(int rows) {
  // Setting the scroll region homes the cursor; save and restore around it.
  return "\0337\033[1;" + std::to_string(rows - 1) + "r\0338";
}

// A resized terminal resets the scroll region and moves the rows, the bar's
// included, so the log could scroll onto the bar's row and be erased with it.
// The region is set again for the new size before anything more is written:
// what stands below the cursor (the old bar, wherever it went) is cleared,
// and the cursor is kept off the new bottom row, scrolling the log up a row
// if it stood there, mid-line or not.
void FollowResize(int rows) {
  if (!g_sharedTerminal || g_regionRows == 0 || rows == g_regionRows) return;
  std::string out = "\0337\033[r\0338\033[J";
  if (rows < 3) {
    g_regionRows = 0;  // no room for the bar; it takes a row again at a line start
    g_barShown = false;
  } else {
    out += "\033D\033[1A" + SetRegion(rows);
    g_regionRows = rows;
  }
  WriteAll(StdStream::kErr, out);
}

void FollowResize() {
  int rows = 0, columns = 0;
  if (g_sharedTerminal && g_regionRows != 0 && TerminalSize(rows, columns)) FollowResize(rows);
}

void DrawBar(const ProgressState& state) {
  int rows = 0, columns = 80;
  if (!TerminalSize(rows, columns)) rows = 0;
  FollowResize(rows);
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

void HoldLine(const std::string& text) {
  for (const char c : text) {
    if (g_heldLine.size() < kMaxHeldLine) g_heldLine += c;
    if (c == '\n') {
      g_finalLine.swap(g_heldLine);
      g_heldLine.clear();
    }
  }
}

// With g_lock held.
void WritePiece(const Piece& piece) {
  switch (piece.kind) {
    case Piece::Kind::kLog:
      if (g_quiet) {
        HoldLine(piece.text);
      } else {
        FollowResize();
        WriteAll(StdStream::kOut, piece.text);
        g_atLineStart = piece.text.back() == '\n';
      }
      break;
    case Piece::Kind::kOutLine:
      WriteAll(StdStream::kOut, piece.text);
      break;
    case Piece::Kind::kErrLine:
      WriteAll(StdStream::kErr, piece.text);
      break;
    case Piece::Kind::kBar:
      DrawBar(piece.state);
      break;
  }
}

void WriterMain() {
  std::vector<Piece> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> queue(g_queueLock);
      g_queueFilled.wait_for(queue, kWriterPeriod, [] { return g_queuedBytes >= kWakeWriter || g_writerStop; });
      if (g_queue.empty()) {
        if (g_writerStop) return;  // stopping, and nothing left
        continue;
      }
      batch.swap(g_queue);
      g_queuedBytes = 0;
    }
    g_queueDrained.notify_all();
    std::lock_guard<std::mutex> hold(g_lock);
    for (const Piece& piece : batch) WritePiece(piece);
    batch.clear();
  }
}

// With g_queueLock held: queues one piece for the writer, or, with no writer
// running (before and after a run), writes it here. Log text is dropped once
// the run was interrupted.
void Queue(std::unique_lock<std::mutex>& queue, Piece::Kind kind, const char* text, std::size_t length) {
  // A terminal or a pipe far behind: wait for it rather than grow.
  g_queueDrained.wait(queue, [] { return g_queuedBytes < kFarBehind || !g_writerRunning; });
  if (kind == Piece::Kind::kLog && (g_stopped || length == 0)) return;
  if (!g_writerRunning) {
    queue.unlock();
    std::lock_guard<std::mutex> hold(g_lock);
    WritePiece(Piece{kind, std::string(text, length), {}});
    return;
  }
  if (kind == Piece::Kind::kLog && !g_queue.empty() && g_queue.back().kind == Piece::Kind::kLog) {
    g_queue.back().text.append(text, length);
  } else {
    g_queue.push_back(Piece{kind, std::string(text, length), {}});
  }
  g_queuedBytes += length;
  const bool wake = g_queuedBytes >= kWakeWriter || kind != Piece::Kind::kLog;
  queue.unlock();
  if (wake) g_queueFilled.notify_one();
}

// Lets the writer write everything queued, then ends it; the streams are
// this thread's again.
void StopWriter() {
  {
    std::lock_guard<std::mutex> queue(g_queueLock);
    if (!g_writerRunning) return;
    g_writerStop = true;
  }
  g_queueFilled.notify_one();
  g_writer.join();
  {
    std::lock_guard<std::mutex> queue(g_queueLock);
    g_writerRunning = false;
    g_writerStop = false;
  }
  g_queueDrained.notify_all();
}

}  // namespace

void ConsoleBegin(bool quiet, bool verbose) {
  StopWriter();
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_quiet = quiet;
    g_verbose = verbose;
    const TerminalTraits traits = TerminalBegin();
    g_barWanted = !quiet && traits.bar;
    g_sharedTerminal = traits.shared;
    g_atLineStart = true;
    g_barShown = false;
    g_regionRows = 0;
    g_heldLine.clear();
    g_finalLine.clear();
  }
  std::lock_guard<std::mutex> queue(g_queueLock);
  g_stopped = false;
  g_writing = false;
  g_deniedDevice.clear();
  g_firstFailure.clear();
  g_firstBusy.clear();
  g_queue.clear();
  g_queuedBytes = 0;
  g_writerRunning = true;
  g_writer = std::thread(WriterMain);
}

void ConsoleLog(const char* text, std::size_t length) {
  std::unique_lock<std::mutex> queue(g_queueLock);
  Queue(queue, Piece::Kind::kLog, text, length);
}

void ConsoleProgress(std::size_t done, std::size_t total) {
  const Clock::time_point now = Clock::now();
  std::unique_lock<std::mutex> queue(g_queueLock);
  if (!g_barWanted || g_stopped || !g_writerRunning) return;
  if (!g_writing) {
    g_writing = true;
    g_writeStart = now;
  }
  ProgressState state;
  state.done = done;
  state.total = total;
  state.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - g_writeStart);
  g_queueDrained.wait(queue, [] { return g_queuedBytes < kFarBehind || !g_writerRunning; });
  if (g_stopped || !g_writerRunning) return;
  g_queue.push_back(Piece{Piece::Kind::kBar, {}, state});
  g_queuedBytes += kBarBytes;
}

void ConsoleOpenFailure(const char* line) {
  // This thread's failed open, just now.
  const std::string reason = SerialLastError();
  const SerialErrorKind kind = SerialLastErrorKind();
  const std::string device = SerialLastErrorDevice();
  // The holder of a busy device is looked up now, while it still holds it.
  // Permission has its own hint at the end of the run.
  const std::string help = kind == SerialErrorKind::kPermission ? std::string() : OpenFailureHelp("  ");
  std::unique_lock<std::mutex> queue(g_queueLock);
  if (g_deniedDevice.empty() && kind == SerialErrorKind::kPermission) g_deniedDevice = device;
  if (g_firstFailure.empty()) g_firstFailure = reason + "\n" + help;
  if (g_firstBusy.empty() && kind == SerialErrorKind::kBusy) g_firstBusy = reason + "\n" + help;
  if (!g_verbose || g_stopped) return;
  const std::string text = std::string(line) + "  " + reason + "\n" + help;
  Queue(queue, Piece::Kind::kErrLine, text.data(), text.size());
}

std::string ConsoleFirstOpenFailure(bool busyOnly) {
  std::lock_guard<std::mutex> queue(g_queueLock);
  return busyOnly ? g_firstBusy : g_firstFailure;
}

std::string ConsoleDeniedDevice() {
  std::lock_guard<std::mutex> queue(g_queueLock);
  return g_deniedDevice;
}

void ConsoleInterrupted() {
  {
    std::lock_guard<std::mutex> queue(g_queueLock);
    g_stopped = true;
  }
  // What was logged before the interruption is still written.
  StopWriter();
  std::lock_guard<std::mutex> hold(g_lock);
  ReleaseTerminal();
  TerminalEnd();
  // The line of our own that follows starts at the left edge.
  if (!g_atLineStart && g_sharedTerminal) TerminalWrite(StdStream::kErr, "\n", 1);
  g_atLineStart = true;
}

void ConsoleEnd() {
  StopWriter();
  bool stopped = false;
  {
    std::lock_guard<std::mutex> queue(g_queueLock);
    stopped = g_stopped;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  ReleaseTerminal();
  if (g_quiet && !stopped) WriteAll(StdStream::kOut, g_finalLine);
  TerminalEnd();
}

void ConsoleSay(const char* line) {
  std::unique_lock<std::mutex> queue(g_queueLock);
  Queue(queue, Piece::Kind::kOutLine, line, std::strlen(line));
}

void ConsoleComplain(const char* line) {
  std::unique_lock<std::mutex> queue(g_queueLock);
  Queue(queue, Piece::Kind::kErrLine, line, std::strlen(line));
}
