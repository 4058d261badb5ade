// Run logs: a file per run under the state directory, pruned to the newest
// kRunLogsKept. The text goes through the C library's buffer and is pushed
// out at each line end, so a write costs the worker no more than a copy most
// of the time and a crash loses at most a part of a line.
#include "log/run_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kPrefix[] = "varnok-";
constexpr char kSuffix[] = ".log";

std::mutex g_runLogLock;  // begin and end on the front end's thread, writes under the log lock
std::FILE* g_runLog = nullptr;
std::string g_runLogPath;
bool g_runLogComplained = false;  // a failure was said once for this run
int g_runNumber = 0;              // the latest run's number, counted from 1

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

void CloseLocked() {
  if (g_runLog == nullptr) return;
  if (std::fclose(g_runLog) != 0) Complain(g_runLogPath, errno);
  g_runLog = nullptr;
}

}  // namespace

int RunLogBegin(const std::string& file) {
  std::lock_guard<std::mutex> hold(g_runLogLock);
  CloseLocked();
  g_runLogComplained = false;
  if (!file.empty()) {
    g_runLogPath = file;
    g_runLog = std::fopen(g_runLogPath.c_str(), "wb");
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
  return ++g_runNumber;
}

void RunLogWrite(const char* text, std::size_t length) {
  std::lock_guard<std::mutex> hold(g_runLogLock);
  if (g_runLog == nullptr || length == 0) return;
  const bool lineEnd = std::memchr(text, '\n', length) != nullptr;
  if (std::fwrite(text, 1, length, g_runLog) != length ||
      (lineEnd && std::fflush(g_runLog) != 0)) {
    Complain(g_runLogPath, errno);
    // Nothing more is tried for this run: a full disk stays full.
    std::fclose(g_runLog);
    g_runLog = nullptr;
  }
}

void RunLogEnd(int run) {
  std::lock_guard<std::mutex> hold(g_runLogLock);
  if (run != 0 && run != g_runNumber) return;
  CloseLocked();
}

std::string RunLogPath() {
  std::lock_guard<std::mutex> hold(g_runLogLock);
  return g_runLogPath;
}
