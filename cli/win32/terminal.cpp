// The standard streams on Windows: both in binary mode, so the log's "\r\n"
// are not made "\r\r\n", with the program's own "\n" on standard error
// written as "\r\n"; the bar only on a console that takes cursor controls
// (virtual terminal processing, Windows 10 on), its size from the console's
// window.
#include "cli/terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr unsigned kMaxWrite = 1u << 20;  // _write takes an unsigned count
std::atomic<int> g_outputError{0};        // the first failed write's errno

// Main thread only: set by TerminalBegin, put back by TerminalEnd.
HANDLE g_errConsole = INVALID_HANDLE_VALUE;  // standard error's console, while its mode is changed
DWORD g_errMode = 0;                         // its mode before

bool IsConsole(DWORD stdHandle, DWORD& mode) {
  const HANDLE handle = GetStdHandle(stdHandle);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace

TerminalTraits TerminalBegin() {
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  TerminalTraits traits;
  DWORD outMode = 0, errMode = 0;
  // A process has one console at most: both streams on a console share it.
  // (_isatty would also take the NUL device for a terminal.)
  const bool errConsole = IsConsole(STD_ERROR_HANDLE, errMode);
  traits.shared = errConsole && IsConsole(STD_OUTPUT_HANDLE, outMode);
  if (errConsole) {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if ((errMode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
      traits.bar = true;
    } else if (SetConsoleMode(handle, errMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
      g_errConsole = handle;
      g_errMode = errMode;
      traits.bar = true;
    }
  }
  return traits;
}

void TerminalEnd() {
  if (g_errConsole == INVALID_HANDLE_VALUE) return;
  SetConsoleMode(g_errConsole, g_errMode);
  g_errConsole = INVALID_HANDLE_VALUE;
}

void TerminalWrite(StdStream stream, const char* text, std::size_t length) {
  // Standard error carries the program's own lines ("\n") and the lines of
  // ports that cannot be opened ("\r\n"): each line end becomes "\r\n".
  std::string lines;
  if (stream == StdStream::kErr) {
    for (std::size_t i = 0; i < length; ++i) {
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lines += '\r';
      lines += text[i];
    }
    text = lines.data();
    length = lines.size();
  }
  const int fd = stream == StdStream::kOut ? 1 : 2;
  while (length > 0) {
    const unsigned chunk = length < kMaxWrite ? static_cast<unsigned>(length) : kMaxWrite;
    const int done = _write(fd, text, chunk);
    if (done <= 0) {
      int expected = 0;
      if (fd == 1) g_outputError.compare_exchange_strong(expected, done < 0 && errno != 0 ? errno : EIO);
      return;
    }
    text += done;
    length -= static_cast<std::size_t>(done);
  }
}

int TerminalOutputError() { return g_outputError.load(); }

bool TerminalSize(int& rows, int& columns) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return false;
  columns = info.srWindow.Right - info.srWindow.Left + 1;
  rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  return columns > 0;
}
