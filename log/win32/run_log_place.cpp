// Where the run logs go on Windows: the user's local application data.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "log/run_log.h"
#include "log/run_log_files.h"

const char kRunLogPlace[] = "%LOCALAPPDATA%\\Varnok\\logs";

std::string RunLogDirectory() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || local[0] == '\0') return {};
  return std::string(local) + "\\Varnok\\logs";
}

std::FILE* CreateNewRunLog(const std::string& path) {
  const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    _close(fd);
    errno = error;
  }
  return file;
}

// A file the C library has open is shared for reading and writing but not
// for deleting, so an open run log cannot be removed: that is the hold.
void HoldRunLog(std::FILE*) {}

bool RemoveUnusedRunLog(const std::string& path) { return _unlink(path.c_str()) == 0; }

NamedRunLog OpenNamedRunLog(const std::string& path, std::FILE*& file) {
  file = nullptr;
  const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return NamedRunLog::kFailed;
  // A device name (COM5, NUL) opens as a character device, never a file.
  struct _stat64 info {};
  if (_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
    _close(fd);
    return NamedRunLog::kNotRegular;
  }
  if (_chsize_s(fd, 0) != 0 || (file = _fdopen(fd, "wb")) == nullptr) {
    const int error = errno;
    _close(fd);
    errno = error;
    return NamedRunLog::kFailed;
  }
  return NamedRunLog::kOpened;
}
