// The run logs' files: named by the run's start time, made exclusively, and
// pruned oldest first by their modification time, never one that a run still
// has open.
#include "log/run_log_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "log/utf8_path.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPrefix[] = "varnok-";
constexpr char kSuffix[] = ".log";

bool IsRunLogName(const std::string& name) {
  return name.size() > sizeof kPrefix + sizeof kSuffix && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

struct RunLogFile {
  fs::path path;
  std::uintmax_t size = 0;
  fs::file_time_type modified;
};

}  // namespace

// "varnok-20261222-063015.log", local time, so the name says when the user
// pressed the button; a second run within the same second gets "-2" and on.
// The file is made exclusively: runs started together (the station's
// children) each get a name of their own.
std::FILE* CreateRunLogNow(const std::string& directory, std::string& path) {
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
    const std::string name = std::string(kPrefix) + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + kSuffix;
    path = Utf8Text(Utf8Path(directory) / name);
    std::FILE* file = CreateNewRunLog(path);
    if (file != nullptr || errno != EEXIST) return file;
  }
  return nullptr;
}

std::uintmax_t PruneRunLogs(const std::string& directory, std::size_t keepCount, std::uintmax_t keepBytes) {
  std::error_code error;
  std::vector<RunLogFile> logs;
  std::uintmax_t total = 0;
  for (fs::directory_iterator it(Utf8Path(directory), error), end; !error && it != end; it.increment(error)) {
    std::error_code entryError;
    if (!it->is_regular_file(entryError) || !IsRunLogName(Utf8Text(it->path().filename()))) continue;
    const std::uintmax_t size = it->file_size(entryError);
    const fs::file_time_type modified = it->last_write_time(entryError);
    if (entryError) continue;  // gone meanwhile
    logs.push_back({it->path(), size, modified});
    total += size;
  }
  // Oldest first by when each was last written, not by name: a clock set
  // back names a new run's file before an old one, and the names of one
  // second sort "-10" before "-2".
  std::sort(logs.begin(), logs.end(), [](const RunLogFile& a, const RunLogFile& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
  });
  std::size_t count = logs.size();
  for (const RunLogFile& log : logs) {
    if (count <= keepCount && total <= keepBytes) break;
    if (!RemoveUnusedRunLog(Utf8Text(log.path))) continue;  // a run still writes it
    --count;
    total -= log.size;
  }
  return total;
}
