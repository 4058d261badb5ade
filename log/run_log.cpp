// Run logs: a file per run under the state directory, pruned to the newest
// kRunLogsKept and to kRunLogDirectoryLimit. The worker and the reader only
// copy the text into a buffer; a writer thread of the run's own writes it out
// and pushes it to the file at once, so a slow or stuck disk never holds up
// the update and a crash loses at most what had just been handed over.
#include "log/run_log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "log/run_log_files.h"
#include "log/text_queue.h"
#include "log/utf8_path.h"
#include "varnok_settings.h"

namespace {

namespace fs = std::filesystem;

// Text handed over and not yet written, past which more is dropped: a run's
// whole log is about a tenth of it, so only a disk that has stopped gets here.
constexpr std::size_t kMaxPending = 4 * 1024 * 1024;
// The writer looks at the pending text this often by itself, so handing text
// over need not wake it (a system call on the worker's way each time); only
// this much pending text wakes it sooner.
constexpr std::chrono::milliseconds kWriterPeriod{16};
constexpr std::size_t kWakeWriter = 4096;
// The writer looks at the directory's room each time this much more of the
// receiver's records has gone to the file, so runs flooding together overrun
// the directory's limit by at most this much each.
constexpr std::uintmax_t kRoomCheckStep = 256 * 1024;
// The receiver's records stop where the disk has less than this left, so the
// updater's own lines still fit on a small file system that fills.
constexpr std::uintmax_t kDiskReserve = 32 * 1024 * 1024;

// The writer's own state, under the queue's lock. A writer given up on
// (abandoned) is one whose disk took nothing until the run's end had waited
// kRunLogEndWait: it is left in its write, owns its file from then on, and
// when the write ever returns closes the file and ends without touching the
// queue, which by then may be a later run's.
struct WriterState {
  std::FILE* file = nullptr;  // the run's file, which only this writer writes
  bool busy = false;          // in a write or a look at the disk, the lock let go
  bool abandoned = false;
  bool ended = false;
};

// What the writer takes at once: the text to append.
struct Pending {
  std::string text;
  bool empty() const { return text.empty(); }
  void clear() { text.clear(); }
};
using PendingQueue = TextQueue<Pending>;

// The text handed over for the writer thread; its lock guards everything
// below. RunLogBegin and RunLogEnd take it on the thread that runs the update
// (varnok-flash's main thread, the window's worker); RunLogWrite on the
// worker's and the reader's (inside the log lock: that lock first, this one
// second); the writer thread as it takes the text and when a write fails.
// Past kMaxPending the text is dropped, not waited for.
PendingQueue g_pending{kMaxPending, kWakeWriter, PendingQueue::Taker::kNotYet};
// Opened by RunLogBegin, written by the writer thread outside the lock (only
// it writes while it runs), closed under the lock once the writer has ended.
std::FILE* g_runLog = nullptr;
std::string g_runLogPath;                         // set by RunLogBegin; read by RunLogPath and complaints
std::string g_runLogDirectory;                    // the run-log directory the file is in, empty for a named file
std::uintmax_t g_taken = 0;                       // bytes of this run handed over for the file
std::uintmax_t g_notKept = 0;                     // bytes of the receiver's records turned away
bool g_recordsStopped = false;                    // the receiver's records are kept no more this run
std::uintmax_t g_recordsSinceCheck = 0;           // the receiver's records taken since the last room check
bool g_lineOpen = false;                          // the run's text so far does not end with a line end
std::chrono::steady_clock::time_point g_started;  // the run's start, for its elapsed time
bool g_deviceNamed = false;                       // the file has named the run's device
bool g_accepting = false;                         // a run's log is open and has not failed
bool g_closing = false;                           // a CloseLocked is joining the writer, the lock let go
std::condition_variable g_closed;                 // g_closing went back to false
bool g_runLogComplained = false;                  // a failure was said once for this run
int g_runNumber = 0;                              // the latest run's number, counted from 1
// The running writer's state; its changes (busy, ended) are told on
// g_writerChanged. The end's wait for it lasts until g_endDeadline, set when
// the end was first asked for.
std::shared_ptr<WriterState> g_writerState;
std::condition_variable g_writerChanged;
std::optional<std::chrono::steady_clock::time_point> g_endDeadline;
// The text's write to the file; replaced by tests (SetRunLogWriteCall).
std::atomic<RunLogWriteCall> g_writeCall{nullptr};
// Started by RunLogBegin; joined by CloseLocked, which lets go of the lock
// for the join so the writer can finish. A second closer meanwhile (the
// program's end while the worker ends its run, a new run's begin) waits for
// the first to finish rather than join the same thread or close the file
// under the writer.
std::thread g_writer;

// With the queue's hold: hands `text` to the writer and counts it for the
// file. Returns whether the writer is to be woken.
bool AppendLocked(const PendingQueue::Hold& hold, std::string_view text) {
  g_pending.Filling(hold).text.append(text);
  g_taken += text.size();
  g_lineOpen = !text.empty() && text.back() != '\n';
  return g_pending.Added(hold, text.size());
}

// With `lastLine`, the file ends with that line, on a line of its own.
void CloseLocked(PendingQueue::Hold& hold, const char* lastLine = nullptr);

// A program that ends with a run's log still open writes it out first (on
// the thread that runs the static destructors, under the queue's lock).
struct EndAtExit {
  ~EndAtExit() {
    PendingQueue::Hold hold = g_pending.Lock();
    CloseLocked(hold);
  }
} g_endAtExit;

void Complain(const std::string& path, const std::string& reason) {
  if (g_runLogComplained) return;
  g_runLogComplained = true;
  std::fprintf(stderr, "varnok: cannot write the run's log '%s': %s; the update goes on\n", path.c_str(),
               reason.c_str());
}

void Complain(const std::string& path, int error) { Complain(path, std::strerror(error)); }

// Whether the receiver's records may still take room: the directory is
// within its limit once the oldest logs not in use are pruned, and the disk
// keeps its reserve. Called by the writer thread, outside the lock.
bool RoomForRecords(const std::string& directory, const std::string& path) {
  std::error_code error;
  if (!directory.empty() && PruneRunLogs(directory, kRunLogsKept, kRunLogDirectoryLimit) > kRunLogDirectoryLimit)
    return false;
  const fs::path parent = Utf8Path(path).parent_path();
  const fs::space_info space = fs::space(parent.empty() ? fs::path(".") : parent, error);
  return error || space.available >= kDiskReserve;
}

void WriterMain(std::shared_ptr<WriterState> self) {
  Pending batch;
  while (g_pending.Take(batch, kWriterPeriod)) {
    PendingQueue::Hold hold = g_pending.Lock();
    std::FILE* file = self->file;
    const bool checkRoom = !g_recordsStopped && g_recordsSinceCheck >= kRoomCheckStep;
    if (checkRoom) g_recordsSinceCheck = 0;
    const std::string directory = checkRoom ? g_runLogDirectory : std::string();
    const std::string path = checkRoom ? g_runLogPath : std::string();
    self->busy = true;
    g_writerChanged.notify_all();
    hold.unlock();
    const std::string& text = batch.text;
    const RunLogWriteCall write = g_writeCall.load();
    const bool written = file != nullptr && (write != nullptr ? write(file, text.data(), text.size())
                                                              : AppendToRunLog(file, text.data(), text.size()));
    const int error = errno;
    const bool room = !checkRoom || RoomForRecords(directory, path);
    hold.lock();
    self->busy = false;
    if (self->abandoned) {
      hold.unlock();
      if (file != nullptr) std::fclose(file);
      return;
    }
    if (!room) g_recordsStopped = true;
    if (!written && self->file != nullptr) {
      Complain(g_runLogPath, error);
      // Nothing more is tried for this run: a full disk stays full.
      std::fclose(self->file);
      self->file = nullptr;
      g_runLog = nullptr;
      g_accepting = false;
      g_pending.Discard(hold);
    }
  }
  PendingQueue::Hold hold = g_pending.Lock();
  self->ended = true;
  g_writerChanged.notify_all();
}

// With the queue's hold: the file's closing lines (and `lastLine`) handed
// over, no more text taken, and the writer asked to write it all and end.
void FinishLocked(PendingQueue::Hold& hold, const char* lastLine = nullptr) {
  if (g_accepting) {
    // The file's closing lines start on a line of their own.
    std::string closing = g_lineOpen ? "\r\n" : "";
    if (g_notKept > 0)
      closing += "... " + std::to_string(g_notKept) + " further bytes of the receiver's records were not kept\r\n";
    if (lastLine != nullptr) closing += lastLine;
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "# Elapsed:   %.1f s\r\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - g_started).count());
    closing += elapsed;
    (void)AppendLocked(hold, closing);  // the finish below wakes the writer
  }
  g_accepting = false;
  if (!g_writer.joinable()) return;
  g_pending.Finish(hold);
  if (!g_endDeadline) g_endDeadline = std::chrono::steady_clock::now() + kRunLogEndWait;
}

// With the queue's hold: writes out what is pending and closes the file.
void CloseLocked(PendingQueue::Hold& hold, const char* lastLine) {
  g_closed.wait(hold, [] { return !g_closing; });
  FinishLocked(hold, lastLine);
  if (g_writer.joinable()) {
    g_closing = true;
    const std::shared_ptr<WriterState> writer = g_writerState;
    // Until the deadline; past it, as long as the writer is not held by the
    // disk (it is about to end, or to take its next batch).
    bool ended = g_writerChanged.wait_until(hold, *g_endDeadline, [&] { return writer->ended; });
    while (!ended && !writer->busy) {
      g_writerChanged.wait(hold, [&] { return writer->ended || writer->busy; });
      ended = writer->ended;
    }
    if (ended) {
      hold.unlock();
      g_writer.join();
      hold.lock();
    } else {
      // The disk has taken nothing for kRunLogEndWait: the program must not
      // be its hostage. The writer is left in its write with the file, which
      // it closes if the write ever returns; the log's last lines are lost.
      writer->abandoned = true;
      g_writer.detach();
      g_runLog = nullptr;
      std::fprintf(
          stderr,
          "varnok: the run's log '%s' was not written out: its disk took nothing for %lld s, "
          "and its last lines are missing\n",
          g_runLogPath.c_str(),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRunLogEndWait).count()));
    }
    g_writerState.reset();
    g_endDeadline.reset();
    g_closing = false;
    g_closed.notify_all();
  }
  g_pending.Discard(hold);
  if (g_runLog == nullptr) return;
  if (std::fclose(g_runLog) != 0) Complain(g_runLogPath, errno);
  g_runLog = nullptr;
}

// A device's description is the system's and the device's own words; a
// longer one is cut.
constexpr std::size_t kDeviceLineWidth = 200;

std::string DeviceLine(const std::string& device) {
  std::string line = "# Device:    " + device;
  if (line.size() > kDeviceLineWidth) line.resize(kDeviceLineWidth);
  return line + "\r\n";
}

// With the queue's hold: the header, the first text of the file.
void HeaderLocked(const PendingQueue::Hold& hold, const RunLogContext& context) {
  std::string header = "# Varnok run log\r\n";
  header += "# Started:   " + LocalTimeText() + "\r\n";
  header += "# Updater:   " + std::string(kUpdaterVersion) + "\r\n";
  header += "# Firmware:  " + std::string(kFirmwareVersion) + (kStandInFirmware ? " (stand-in)" : "") + "\r\n";
  header += "# System:    " + SystemDescription() + "\r\n";
  header += "# Front end: " + context.frontEnd + "\r\n";
  // A device found later is named where it is found, below; the file is
  // only ever appended to.
  g_deviceNamed = !context.device.empty();
  header += g_deviceNamed ? DeviceLine(context.device) : DeviceLine("none yet; named below once found");
  (void)AppendLocked(hold, header);
}

// A run's log in `file`, or with none a new file in the run-log directory.
int Begin(std::FILE* file, const std::string& path, const RunLogContext& context) {
  PendingQueue::Hold hold = g_pending.Lock();
  CloseLocked(hold);
  g_runLogComplained = false;
  g_runLogDirectory.clear();
  g_taken = 0;
  g_notKept = 0;
  g_recordsStopped = false;
  g_recordsSinceCheck = 0;
  g_deviceNamed = false;
  g_started = std::chrono::steady_clock::now();
  if (file != nullptr) {
    g_runLogPath = path;
    g_runLog = file;
    HoldRunLog(file);
  } else {
    const std::string directory = RunLogDirectory();
    if (directory.empty()) {
      g_runLogPath.clear();
      return 0;
    }
    std::string reason;
    if (!MakeRunLogDirectory(directory, reason)) {
      g_runLogPath = directory;
      Complain(directory, reason);
      return 0;
    }
    // Room is left for the new run's file, as large as it may grow.
    (void)PruneRunLogs(directory, kRunLogsKept - 1, kRunLogDirectoryLimit - kRunLogFileLimit);
    g_runLog = CreateRunLogNow(directory, g_runLogPath);
    g_runLogDirectory = directory;
  }
  if (g_runLog == nullptr) {
    Complain(g_runLogPath, errno);
    return 0;
  }
  g_accepting = true;
  g_lineOpen = false;
  g_pending.Begin(hold);
  HeaderLocked(hold, context);
  g_writerState = std::make_shared<WriterState>();
  g_writerState->file = g_runLog;
  g_endDeadline.reset();
  g_writer = std::thread(WriterMain, g_writerState);
  return ++g_runNumber;
}

}  // namespace

int RunLogBegin(const std::string& file, const RunLogContext& context) {
  if (!file.empty()) {
    std::FILE* opened = nullptr;
    const NamedRunLog how = OpenNamedRunLog(file, opened);
    if (how != NamedRunLog::kOpened) {
      const int error = errno;
      PendingQueue::Hold hold = g_pending.Lock();
      CloseLocked(hold);
      g_runLogComplained = false;
      g_runLogPath = file;
      Complain(file, how == NamedRunLog::kNotRegular ? std::string("not a regular file")
                     : how == NamedRunLog::kHeld     ? std::string("another run is writing it")
                                                     : std::strerror(error));
      return 0;
    }
    return Begin(opened, file, context);
  }
  return Begin(nullptr, {}, context);
}

int RunLogBeginInFile(std::FILE* file, const std::string& path, const RunLogContext& context) {
  return Begin(file, path, context);
}

void RunLogDevice(const std::string& device) {
  PendingQueue::Hold hold = g_pending.Lock();
  if (!g_accepting || g_deviceNamed) return;
  g_deviceNamed = true;
  // Between the log's lines, as the notes are: the found event comes at a line end.
  if (AppendLocked(hold, DeviceLine(device))) {
    hold.unlock();
    g_pending.WakeTaker();
  }
}

void RunLogNote(const std::string& line) {
  PendingQueue::Hold hold = g_pending.Lock();
  if (!g_accepting) return;
  (void)AppendLocked(hold, "# " + line + "\r\n");
}

void RunLogWrite(const char* text, std::size_t length) {
  {
    PendingQueue::Hold hold = g_pending.Lock();
    if (!g_accepting || length == 0) return;
    // The receiver's records stop for good at the file's limit or when the
    // room runs out; the updater's own lines always go on.
    if (LoggingReceiverRecords()) {
      if (g_recordsStopped || g_taken + length > kRunLogFileLimit) {
        g_recordsStopped = true;
        g_notKept += length;
        return;
      }
      g_recordsSinceCheck += length;
    }
    if (!g_pending.Fits(hold, length)) {
      Complain(g_runLogPath, "the disk has fallen too far behind");
      g_accepting = false;
      return;
    }
    if (!AppendLocked(hold, std::string_view(text, length))) return;
  }
  g_pending.WakeTaker();
}

void RunLogEnd(int run) {
  PendingQueue::Hold hold = g_pending.Lock();
  // A close under way may be a new run's begin: the run's number is looked at after it.
  g_closed.wait(hold, [] { return !g_closing; });
  if (run != 0 && run != g_runNumber) return;
  CloseLocked(hold);
}

void RunLogFinish(const char* lastLine) {
  PendingQueue::Hold hold = g_pending.Lock();
  g_closed.wait(hold, [] { return !g_closing; });
  FinishLocked(hold, lastLine);
}

const std::atomic<bool>& RunLogWrittenOut() { return g_pending.Drained(); }

void SetRunLogWriteCall(RunLogWriteCall call) { g_writeCall.store(call); }

void RunLogEndWith(const char* line) {
  PendingQueue::Hold hold = g_pending.Lock();
  // Under the same hold as the close stops taking text, so nothing comes after.
  CloseLocked(hold, line);
}

std::string RunLogPath() {
  PendingQueue::Hold hold = g_pending.Lock();
  return g_runLogPath;
}
