// Where the run logs go on POSIX systems (the state directory, as it is), and
// their files made, held, removed and written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "log/run_log.h"
#include "log/run_log_files.h"
#include "log/state_directory.h"

const char kRunLogPlace[] = "$XDG_STATE_HOME/varnok/, by default ~/.local/state/varnok/";

std::string RunLogDirectory() { return StateDirectory(); }

bool MakeRunLogDirectory(const std::string& directory, std::string& reason) {
  return MakeStateDirectory(directory, reason);
}

std::FILE* CreateNewRunLog(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  // A pruner that found the file in the moment before the lock may have
  // removed it: then the run takes the next name.
  struct stat info {};
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &info) != 0 || info.st_nlink == 0) {
    close(fd);
    errno = EEXIST;
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

// The lock is the file's own (flock), so it lasts while the run has the file
// open and goes with the process however that ends.
void HoldRunLog(std::FILE* file) { (void)flock(fileno(file), LOCK_EX | LOCK_NB); }

bool RemoveUnusedRunLog(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat held {
  }, named{};
  // Removed under the lock, and only if the name still is the file locked.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    removed = unlink(path.c_str()) == 0;
  close(fd);
  return removed;
}

NamedRunLog OpenNamedRunLog(const std::string& path, std::FILE*& file) {
  file = nullptr;
  // What is there already is looked at first, so that a device is not even
  // opened: opening a serial port raises its control lines.
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return NamedRunLog::kNotRegular;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return errno == ENXIO ? NamedRunLog::kNotRegular : NamedRunLog::kFailed;  // a FIFO made meanwhile
  // Something else may have taken the name between the look and the open.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return NamedRunLog::kNotRegular;
  }
  // Opened without O_TRUNC and emptied only under the lock: a run that holds
  // the file (HoldRunLog's lock) keeps it whole.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return NamedRunLog::kHeld;
    errno = error;
    return NamedRunLog::kFailed;
  }
  if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0 || (file = fdopen(fd, "wb")) == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
    return NamedRunLog::kFailed;
  }
  return NamedRunLog::kOpened;
}

bool AppendToRunLog(std::FILE* file, const char* text, std::size_t length) {
  const int fd = fileno(file);
  while (length > 0) {
    const ssize_t done = write(fd, text, length);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    text += done;
    length -= static_cast<std::size_t>(done);
  }
  return true;
}

std::string LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z (%Z)", &local);
  return text;
}

std::string SystemDescription() {
  std::string text;
  utsname name{};
  if (uname(&name) == 0) text = std::string(name.sysname) + " " + name.release + " " + name.machine;
  // The distribution, as it names itself.
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string pretty = line.substr(12);
    if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\''))
      pretty = pretty.substr(1, pretty.size() - 2);
    for (char& c : pretty)
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    text += (text.empty() ? "" : ", ") + pretty;
    break;
  }
  return text.empty() ? "unknown" : text;
}
