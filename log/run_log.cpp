// Run logs: a file per run under the state directory, pruned to the newest
// kRunLogsKept. The worker and the reader only copy the text into a buffer;
// a writer thread of the run's own writes it out and pushes it to the file
// at once, so a slow or stuck disk never holds up the update and a crash
// loses at most what had just been handed over.
#include "log/run_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kPrefix[] = "varnok-";
constexpr char kSuffix[] = ".log";

// Text handed over and not yet written, past which more is dropped: a run's
// whole log is about a tenth of it, so only a disk that has stopped gets here.
constexpr std::size_t kMaxPending = 4 * 1024 * 1024;
// The writer looks at the pending text this often by itself, so handing text
// over need not wake it (a system call on the worker's way each time); only
// this much pending text wakes it sooner.
constexpr std::chrono::milliseconds kWriterPeriod{16};
constexpr std::size_t kWakeWriter = 4096;

// Guards everything below. RunLogBegin and RunLogEnd take it on the thread
// that runs the update (varnok-flash's main thread, the window's worker);
// RunLogWrite on the worker's and the reader's (inside the log lock: that lock
// first, this one second); the writer thread while it takes the pending text
// and when a write fails.
std::mutex g_runLogLock;
std::condition_variable g_pendingFilled;  // the writer waits for text or the end
// Opened by RunLogBegin, written by the writer thread outside the lock (only
// it writes while it runs), closed under the lock once the writer has ended.
std::FILE* g_runLog = nullptr;
std::string g_runLogPath;         // set by RunLogBegin; read by RunLogPath and complaints
std::string g_pending;            // appended by RunLogWrite, taken by the writer
bool g_accepting = false;         // a run's log is open and has not failed
bool g_writerStop = false;        // set by CloseLocked: the writer ends once g_pending is written
bool g_closing = false;           // a CloseLocked is joining the writer, the lock let go
std::condition_variable g_closed;  // g_closing went back to false
bool g_runLogComplained = false;  // a failure was said once for this run
int g_runNumber = 0;              // the latest run's number, counted from 1
// Started by RunLogBegin; joined by CloseLocked, which lets go of the lock
// for the join so the writer can finish. A second closer meanwhile (the
// program's end while the worker ends its run, a new run's begin) waits for
// the first to finish rather than join the same thread or close the file
// under the writer.
std::thread g_writer;

void CloseLocked(std::unique_lock<std::mutex>& hold);

// A program that ends with a run's log still open writes it out first (on
// the thread that runs the static destructors, under g_runLogLock).
struct EndAtExit {
  ~EndAtExit() {
    std::unique_lock<std::mutex> hold(g_runLogLock);
    CloseLocked(hold);
  }
} g_endAtExit;

void Complain(const std::string& path, const std::string& reason) {
  if (g_runLogComplained) return;
  g_runLogComplained = true;
  std::fprintf(stderr, "varnok: cannot write the run's log '%s': %s; the update goes on\n",
               path.c_str(), reason.c_str());
}

void Complain(const std::string& path, int error) { Complain(path, std::strerror(error)); }

// "varnok-20261222-063015.log", local time, so the name says when the user
// pressed the button; a second run within the same second gets "-2" and on.
// The file is made here, exclusively: runs started together (the station's
// children) each get a name of their own.
std::FILE* CreateNewLog(const fs::path& directory, std::string& path) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  for (int n = 1; n < 1000; ++n) {
    const std::string name =
        std::string(kPrefix) + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + kSuffix;
    path = (directory / name).string();
    std::FILE* file = CreateNewRunLog(path);
    if (file != nullptr || errno != EEXIST) return file;
  }
  return nullptr;
}

bool IsRunLogName(const std::string& name) {
  return name.size() > sizeof kPrefix + sizeof kSuffix && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

// Keeps the newest `keep` run logs; the names sort by their start time.
void Prune(const fs::path& directory, std::size_t keep) {
  std::error_code error;
  std::vector<fs::path> logs;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
    if (it->is_regular_file(error) && IsRunLogName(it->path().filename().string()))
      logs.push_back(it->path());
  if (logs.size() <= keep) return;
  std::sort(logs.begin(), logs.end());
  for (std::size_t i = 0; i + keep < logs.size(); ++i) fs::remove(logs[i], error);
}

void WriterMain() {
  std::string batch;
  std::unique_lock<std::mutex> hold(g_runLogLock);
  for (;;) {
    g_pendingFilled.wait_for(hold, kWriterPeriod, [] { return g_pending.size() >= kWakeWriter || g_writerStop; });
    if (g_pending.empty()) {
      if (g_writerStop) return;
      continue;
    }
    batch.swap(g_pending);
    std::FILE* file = g_runLog;
    hold.unlock();
    const bool written = file != nullptr && std::fwrite(batch.data(), 1, batch.size(), file) == batch.size() &&
                         std::fflush(file) == 0;
    const int error = errno;
    batch.clear();
    hold.lock();
    if (!written && g_runLog != nullptr) {
      Complain(g_runLogPath, error);
      // Nothing more is tried for this run: a full disk stays full.
      std::fclose(g_runLog);
      g_runLog = nullptr;
      g_accepting = false;
      g_pending.clear();
    }
  }
}

// With g_runLogLock held: writes out what is pending and closes the file.
void CloseLocked(std::unique_lock<std::mutex>& hold) {
  g_closed.wait(hold, [] { return !g_closing; });
  g_accepting = false;
  if (g_writer.joinable()) {
    g_writerStop = true;
    g_closing = true;
    g_pendingFilled.notify_all();
    hold.unlock();
    g_writer.join();
    hold.lock();
    g_writerStop = false;
    g_closing = false;
    g_closed.notify_all();
  }
  g_pending.clear();
  if (g_runLog == nullptr) return;
  if (std::fclose(g_runLog) != 0) Complain(g_runLogPath, errno);
  g_runLog = nullptr;
}

// A run's log in `file`, or with none a new file in the run-log directory.
int Begin(std::FILE* file, const std::string& path) {
  std::unique_lock<std::mutex> hold(g_runLogLock);
  CloseLocked(hold);
  g_runLogComplained = false;
  if (file != nullptr) {
    g_runLogPath = path;
    g_runLog = file;
  } else {
    const std::string directory = RunLogDirectory();
    if (directory.empty()) {
      g_runLogPath.clear();
      return 0;
    }
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
      g_runLogPath = directory;
      Complain(directory, error.message());
      return 0;
    }
    // One place is left for the new run's file.
    Prune(directory, kRunLogsKept - 1);
    g_runLog = CreateNewLog(directory, g_runLogPath);
  }
  if (g_runLog == nullptr) {
    Complain(g_runLogPath, errno);
    return 0;
  }
  g_accepting = true;
  g_writer = std::thread(WriterMain);
  return ++g_runNumber;
}

}  // namespace

int RunLogBegin(const std::string& file) {
  if (!file.empty()) {
    std::FILE* opened = nullptr;
    const NamedRunLog how = OpenNamedRunLog(file, opened);
    if (how != NamedRunLog::kOpened) {
      const int error = errno;
      std::unique_lock<std::mutex> hold(g_runLogLock);
      CloseLocked(hold);
      g_runLogComplained = false;
      g_runLogPath = file;
      Complain(file, how == NamedRunLog::kNotRegular ? std::string("not a regular file") : std::strerror(error));
      return 0;
    }
    return Begin(opened, file);
  }
  return Begin(nullptr, {});
}

int RunLogBegin(std::FILE* file, const std::string& path) { return Begin(file, path); }

void RunLogWrite(const char* text, std::size_t length) {
  {
    std::lock_guard<std::mutex> hold(g_runLogLock);
    if (!g_accepting || length == 0) return;
    if (g_pending.size() + length > kMaxPending) {
      Complain(g_runLogPath, "the disk has fallen too far behind");
      g_accepting = false;
      return;
    }
    g_pending.append(text, length);
    if (g_pending.size() < kWakeWriter) return;
  }
  g_pendingFilled.notify_one();
}

void RunLogEnd(int run) {
  std::unique_lock<std::mutex> hold(g_runLogLock);
  // A close under way may be a new run's begin: the run's number is looked at after it.
  g_closed.wait(hold, [] { return !g_closing; });
  if (run != 0 && run != g_runNumber) return;
  CloseLocked(hold);
}

std::string RunLogPath() {
  std::lock_guard<std::mutex> hold(g_runLogLock);
  return g_runLogPath;
}
