// The standard streams on POSIX systems: write(2) on the descriptors, and the
// terminal's kind and size from TERM and TIOCGWINSZ.
#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> g_outputError{0};  // the first failed write's errno

bool SameTerminal(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

}  // namespace

TerminalTraits TerminalBegin() {
  const char* term = std::getenv("TERM");
  TerminalTraits traits;
  traits.bar = isatty(STDERR_FILENO) && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
  traits.shared = SameTerminal(STDOUT_FILENO, STDERR_FILENO);
  return traits;
}

// TerminalBegin changes no terminal setting, so there is nothing to restore.
void TerminalEnd() {}

void TerminalWrite(StdStream stream, const char* text, std::size_t length) {
  const int fd = stream == StdStream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  while (length > 0) {
    const ssize_t done = write(fd, text, length);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      int expected = 0;
      if (fd == STDOUT_FILENO) g_outputError.compare_exchange_strong(expected, done < 0 ? errno : EIO);
      return;
    }
    text += done;
    length -= static_cast<std::size_t>(done);
  }
}

int TerminalOutputError() { return g_outputError.load(); }

bool TerminalSize(int& rows, int& columns) {
  winsize size{};
  // Zero columns means the size is unknown; `rows` and `columns` then keep their values.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return false;
  rows = size.ws_row;
  columns = size.ws_col;
  return true;
}
