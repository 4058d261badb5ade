// varnok-flash's output. When standard output and standard error are the
// same terminal, the bar stands on the row just below the log's cursor, so
// the log is written exactly as it arrives, mid-line dots included, and the
// bar never breaks into it. The bar is drawn and taken away with moves
// relative to the log's cursor alone, never a row number: a terminal resized
// between the size read and the drawing (the rows scrolled into or out of
// its history, a line rewrapped) still finds only the bar below the cursor.
// The streams and the terminal are the platform's (cli/terminal.h).
//
// The worker and the reader never write to the streams themselves: they
// queue the text (and the bar's latest state) and go on with the update, and
// a writer thread of the console's own writes it in the order it came, about
// 60 times a second, without being woken for each call. A terminal or pipe
// that falls far behind holds the worker up, so the queue stays bounded.
#include "cli/console.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/interrupt.h"
#include "cli/progress_bar.h"
#include "cli/terminal.h"
#include "link/serial_port.h"
#include "log/text_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Queued bytes at which a caller waits for the writer: far more than a
// terminal needs for a whole update's bursts, small enough to stay bounded.
constexpr std::size_t kFarBehind = 64 * 1024;
// The writer looks at the queue this often by itself, so a log call need not
// wake it (a system call on the worker's way); only this much queued text
// wakes it sooner.
constexpr std::chrono::milliseconds kWriterPeriod{16};
constexpr std::size_t kWakeWriter = 4096;
// How long the program's last line may take on a standard error that might
// take nothing, before the program ends without it.
constexpr std::chrono::milliseconds kLastLineWait{200};
constexpr std::size_t kBarBytes = 128;  // what a bar's state counts for in the queue

// What the writer thread is given, in the order the calls came.
struct Piece {
  enum class Kind { kLog, kOutLine, kErrLine, kBar } kind = Kind::kLog;
  std::string text;     // kLog, kOutLine, kErrLine
  ProgressState state;  // kBar
};

using PieceQueue = TextQueue<std::vector<Piece>>;

// The console's state, in two parts by the lock that guards them.
struct ConsoleState {
  // The queue between the callers (the worker, the reader thread, the main
  // thread) and the writer thread, which runs from ConsoleBegin to
  // ConsoleEnd. Closed once the run is interrupted: the log is no longer
  // passed on, and nobody waits for room. Its lock is taken after the log
  // lock when both are; what the callers note on the way is kept under it.
  PieceQueue queue{kFarBehind, kWakeWriter, PieceQueue::Taker::kNotYet};
  bool writing = false;          // the bar's clock has started
  Clock::time_point writeStart;  // when it started: the first progress call
  // Started by ConsoleBegin and joined by JoinWriter, both on the main thread.
  std::thread writer;

  // The streams' state: the writer thread's while it runs, the main thread's
  // before and after, handed over by starting and joining the writer; under
  // streamLock all the same. quiet, verbose and barWanted are set by
  // ConsoleBegin before any run and only read after, under either lock.
  std::mutex streamLock;
  bool quiet = false;           // --quiet: no log text is written (the run's final line is the caller's)
  bool verbose = false;         // --verbose: each failed open is told on standard error
  bool barWanted = false;       // standard error is a terminal that takes cursor controls
  bool sharedTerminal = false;  // standard output is that same terminal
  bool atLineStart = true;      // the last log byte written was a line end
  bool barShown = false;        // the bar stands on the terminal
  bool barHidden = false;       // shared terminal: the bar was taken away for text, to be drawn again
  ProgressState lastState;      // the bar's latest state, drawn again for the size of the moment
  std::string lastBar;          // the bar as last drawn, to write once more at the end
};

ConsoleState g_console;

// The tests' seam (SetConsoleBarDrawHook): set by the main thread before the
// writer starts, read by the writer.
std::atomic<void (*)()> g_barDrawHook{nullptr};

void WriteAll(StdStream stream, const std::string& text) { TerminalWrite(stream, text.data(), text.size()); }

// Erases from the log's cursor to the end of the screen: the bar below it,
// however the terminal has rewrapped or moved it, and nothing of the log,
// which never stands right of its cursor or below it.
constexpr char kEraseBar[] = "\033[J";

// Shared terminal: before text goes to it, the bar's row is given back, so
// that a line end or a wrap of that text cannot land on the bar.
void HideBar() {
  if (!g_console.sharedTerminal || !g_console.barShown) return;
  WriteAll(StdStream::kErr, kEraseBar);
  g_console.barShown = false;
  g_console.barHidden = true;
}

void DrawBar(const ProgressState& state) {
  g_console.lastState = state;
  g_console.barHidden = false;
  // The size is read for each drawing, as late as can be; only the width is
  // used, since the bar's place is found from the cursor.
  int rows = 0, columns = 80;
  if (!TerminalSize(rows, columns)) rows = 0;
  if (void (*hook)() = g_barDrawHook.load(std::memory_order_acquire)) hook();
  // The last column stays free: writing there would wrap on some terminals.
  g_console.lastBar = RenderProgressBar(state, columns - 1);
  if (!g_console.sharedTerminal) {
    WriteAll(StdStream::kErr, "\r" + g_console.lastBar + "\033[K");
    g_console.barShown = true;
    return;
  }
  std::string out = kEraseBar;
  if (rows < 2) {
    // No row for the bar beside the log's: none until the terminal grows.
    WriteAll(StdStream::kErr, out);
    g_console.barShown = false;
    return;
  }
  // Index down and back up: at the bottom row this scrolls the log up one,
  // so the row below exists and the saved cursor stays on the log's row. The
  // bar is drawn with wrapping off, so a terminal narrowed since the size was
  // read cuts it rather than let it scroll the screen.
  out += "\033D\033[1A\0337\033D\r\033[?7l" + g_console.lastBar + "\033[?7h\0338";
  WriteAll(StdStream::kErr, out);
  g_console.barShown = true;
}

// Shared terminal: the bar taken away for text comes back once the writer's
// batch is written, for the terminal's size then.
void RestoreBar() {
  if (g_console.barHidden) DrawBar(g_console.lastState);
}

// Takes the bar off the terminal; its last state is written once more where
// the log stands.
void ReleaseTerminal() {
  if (!g_console.barShown && !g_console.barHidden) return;
  g_console.barShown = false;
  g_console.barHidden = false;
  if (!g_console.sharedTerminal) {
    WriteAll(StdStream::kErr, "\r" + g_console.lastBar + "\033[K\n");
    return;
  }
  std::string out = kEraseBar;
  if (!g_console.atLineStart) out += "\n";
  out += g_console.lastBar + "\n";
  g_console.atLineStart = true;
  WriteAll(StdStream::kErr, out);
}

// With g_console.streamLock held.
void WritePiece(const Piece& piece) {
  switch (piece.kind) {
    case Piece::Kind::kLog:
      HideBar();
      WriteAll(StdStream::kOut, piece.text);
      g_console.atLineStart = piece.text.back() == '\n';
      break;
    case Piece::Kind::kOutLine:
      HideBar();
      WriteAll(StdStream::kOut, piece.text);
      break;
    case Piece::Kind::kErrLine:
      HideBar();
      WriteAll(StdStream::kErr, piece.text);
      break;
    case Piece::Kind::kBar: DrawBar(piece.state); break;
  }
}

// Once the writer has ended (the queue finished), callers write for
// themselves.
void WriterMain() {
  std::vector<Piece> batch;
  while (g_console.queue.Take(batch, kWriterPeriod)) {
    std::lock_guard<std::mutex> hold(g_console.streamLock);
    for (const Piece& piece : batch) WritePiece(piece);
    RestoreBar();
  }
  WakeWaitForEnd();  // the main thread may be waiting for the last lines
}

// With the queue's hold: queues one piece for the writer, or, with no writer
// running (before and after a run), writes it here. A terminal or a pipe far
// behind is waited for rather than let the queue grow. Once the run is
// interrupted nobody waits and log text is dropped: a destination that takes
// nothing must not keep the worker and the reader from ending.
void Queue(PieceQueue::Hold& queue, Piece::Kind kind, const char* text, std::size_t length) {
  g_console.queue.WaitForRoom(queue);
  if (kind == Piece::Kind::kLog && (g_console.quiet || g_console.queue.Closed(queue) || length == 0)) return;
  if (!g_console.queue.Taking(queue)) {
    queue.unlock();
    std::lock_guard<std::mutex> hold(g_console.streamLock);
    WritePiece(Piece{kind, std::string(text, length), {}});
    return;
  }
  std::vector<Piece>& pieces = g_console.queue.Filling(queue);
  if (kind == Piece::Kind::kLog && !pieces.empty() && pieces.back().kind == Piece::Kind::kLog) {
    pieces.back().text.append(text, length);
  } else {
    pieces.push_back(Piece{kind, std::string(text, length), {}});
  }
  // The program's own lines go out at once; the log waits for the writer's
  // period or a batch's worth.
  const bool wake = g_console.queue.Added(queue, length, kind != Piece::Kind::kLog);
  queue.unlock();
  if (wake) g_console.queue.WakeTaker();
}

// Asks the writer to write everything queued and end; returns at once.
void AskWriterToEnd() {
  PieceQueue::Hold queue = g_console.queue.Lock();
  if (g_console.queue.Taking(queue)) g_console.queue.Finish(queue);
}

// Lets the writer write everything queued, then ends it; the streams are
// this thread's again.
void JoinWriter() {
  AskWriterToEnd();
  if (g_console.writer.joinable()) g_console.writer.join();
}

}  // namespace

void ConsoleBegin(bool quiet, bool verbose) {
  JoinWriter();
  {
    std::lock_guard<std::mutex> hold(g_console.streamLock);
    g_console.quiet = quiet;
    g_console.verbose = verbose;
    const TerminalTraits traits = TerminalBegin();
    g_console.barWanted = !quiet && traits.bar;
    g_console.sharedTerminal = traits.shared;
    g_console.atLineStart = true;
    g_console.barShown = false;
    g_console.barHidden = false;
  }
  PieceQueue::Hold queue = g_console.queue.Lock();
  g_console.writing = false;
  g_console.queue.Begin(queue);
  g_console.writer = std::thread(WriterMain);
}

void ConsoleLog(const char* text, std::size_t length) {
  PieceQueue::Hold queue = g_console.queue.Lock();
  Queue(queue, Piece::Kind::kLog, text, length);
}

void ConsoleProgress(std::size_t done, std::size_t total) {
  const Clock::time_point now = Clock::now();
  PieceQueue::Hold queue = g_console.queue.Lock();
  if (!g_console.barWanted || g_console.queue.Closed(queue) || !g_console.queue.Taking(queue)) return;
  if (!g_console.writing) {
    g_console.writing = true;
    g_console.writeStart = now;
  }
  ProgressState state;
  state.done = done;
  state.total = total;
  state.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - g_console.writeStart);
  g_console.queue.WaitForRoom(queue);
  if (g_console.queue.Closed(queue) || !g_console.queue.Taking(queue)) return;
  g_console.queue.Filling(queue).push_back(Piece{Piece::Kind::kBar, {}, state});
  const bool wake = g_console.queue.Added(queue, kBarBytes);
  queue.unlock();
  if (wake) g_console.queue.WakeTaker();
}

void ConsoleOpenFailure(const PortOpenFailure& failure, const std::string& help) {
  PieceQueue::Hold queue = g_console.queue.Lock();
  if (!g_console.verbose || g_console.queue.Closed(queue)) return;
  const std::string text = OpenFailureLine(failure) + "\r\n  " + failure.reason + "\n" + help;
  Queue(queue, Piece::Kind::kErrLine, text.data(), text.size());
}

void ConsoleInterrupted() {
  PieceQueue::Hold queue = g_console.queue.Lock();
  g_console.queue.Close(queue);  // callers waiting for room drop their text
  // What was logged before the interruption is still written.
  if (g_console.queue.Taking(queue)) g_console.queue.Finish(queue);
}

void ConsoleFlush() { AskWriterToEnd(); }

const std::atomic<bool>& ConsoleWritten() { return g_console.queue.Drained(); }

void ConsoleEnd() {
  JoinWriter();
  bool stopped = false;
  {
    PieceQueue::Hold queue = g_console.queue.Lock();
    stopped = g_console.queue.Closed(queue);
  }
  std::lock_guard<std::mutex> hold(g_console.streamLock);
  ReleaseTerminal();
  TerminalEnd();
  // After an interruption the line of our own that follows starts at the left edge.
  if (stopped && !g_console.atLineStart && g_console.sharedTerminal) TerminalWrite(StdStream::kErr, "\n", 1);
  g_console.atLineStart = true;
}

void ConsoleLastComplaint(const char* line) {
  // The writer, or a write of this line, may be held by a stream that takes
  // nothing: the line is written by a thread of its own, waited for a moment.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([text = std::string(line), done] {
    WriteAll(StdStream::kErr, text);
    done->store(true, std::memory_order_release);
  }).detach();
  for (const auto end = Clock::now() + kLastLineWait;
       !done->load(std::memory_order_acquire) && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ConsoleSay(const char* line) {
  PieceQueue::Hold queue = g_console.queue.Lock();
  Queue(queue, Piece::Kind::kOutLine, line, std::strlen(line));
}

void ConsoleComplain(const char* line) {
  PieceQueue::Hold queue = g_console.queue.Lock();
  Queue(queue, Piece::Kind::kErrLine, line, std::strlen(line));
}

void SetConsoleBarDrawHook(void (*hook)()) { g_barDrawHook.store(hook, std::memory_order_release); }
