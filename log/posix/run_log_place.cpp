// Where the run logs go on POSIX systems: the XDG state directory.
#include <fcntl.h>
#include <pwd.h>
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

const char kRunLogPlace[] = "$XDG_STATE_HOME/varnok/, by default ~/.local/state/varnok/";

namespace {

// Whether `folder`, or the nearest folder above it that exists where it is
// still to be made, is the effective user's own: whatever it is, a file
// in its place included, it is then this user's choice, and its faults this
// user's to be told of. Links are followed: where a link leads is what the
// writes would reach.
bool OwnFolder(std::string folder) {
  struct stat info {};
  while (stat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) return false;
    const std::size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) return false;
    folder.resize(slash == 0 ? 1 : slash);
  }
  return info.st_uid == geteuid();
}

}  // namespace

// Root, run with a user's environment kept (su without "-", sudo -E), would
// otherwise write its logs and tuning records wherever that user's
// XDG_STATE_HOME or HOME points, into folders that user can change. As root,
// a folder the environment names is taken only if it is root's own, and
// otherwise root's home from the password database is: a privileged run's
// state is kept where its own user's is. Any other user's writes reach only
// what the kernel lets that user write anyway, so its environment is
// followed as given.
std::string RunLogDirectory() {
  const bool root = geteuid() == 0;
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative value is to be ignored, as if unset.
  if (state != nullptr && state[0] == '/' && (!root || OwnFolder(state))) return std::string(state) + "/varnok";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0' && (!root || OwnFolder(home))) return std::string(home) + "/.local/state/varnok";
  if (!root) return {};
  const passwd* own = getpwuid(geteuid());
  if (own == nullptr || own->pw_dir == nullptr || own->pw_dir[0] != '/' || !OwnFolder(own->pw_dir)) return {};
  return std::string(own->pw_dir) + "/.local/state/varnok";
}

bool MakeRunLogDirectory(const std::string& directory, std::string& reason) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    reason = error.message();
    return false;
  }
  if (geteuid() != 0) return true;
  // As root, no other user may be able to change any folder on the way: one
  // that could would let that user put a link where root is about to write.
  // The way is taken with its links resolved, as the writes will take it.
  char* resolved = realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) {
    reason = std::strerror(errno);
    return false;
  }
  const std::string real = resolved;
  free(resolved);
  for (std::size_t end = 0; end != std::string::npos;) {
    end = real.find('/', end + 1);
    const std::string folder = end == std::string::npos ? real : real.substr(0, end);
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      reason = folder + " is not a folder";
      return false;
    }
    // A sticky folder (/tmp) lets others add names beside root's, never
    // move or replace root's own.
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
    if (info.st_uid != 0 || othersWrite) {
      reason = "the folder " + folder + " is not root's alone, and this run is root's";
      return false;
    }
  }
  return true;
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
  struct stat held {}, named {};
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
    if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'')) pretty = pretty.substr(1, pretty.size() - 2);
    for (char& c : pretty)
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    text += (text.empty() ? "" : ", ") + pretty;
    break;
  }
  return text.empty() ? "unknown" : text;
}
