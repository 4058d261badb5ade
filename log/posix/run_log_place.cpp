// Where the run logs go on POSIX systems: the XDG state directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "log/run_log.h"

const char kRunLogPlace[] = "$XDG_STATE_HOME/varnok/, by default ~/.local/state/varnok/";

std::string RunLogDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative value is to be ignored, as if unset.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/varnok";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return std::string(home) + "/.local/state/varnok";
}

std::FILE* CreateNewRunLog(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return file;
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
  if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0 || (file = fdopen(fd, "wb")) == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
    return NamedRunLog::kFailed;
  }
  return NamedRunLog::kOpened;
}
