// The standard streams and the terminal behind them, one implementation per
// platform (cli/posix/, cli/win32/): what the console output needs from the
// system.
#pragma once

#include <cstddef>

enum class StdStream { kOut, kErr };

struct TerminalTraits {
  bool bar = false;     // standard error is a terminal that takes cursor controls
  bool shared = false;  // standard output is that same terminal
};

// Sets the streams up for a run, so that standard output passes the log's
// bytes unchanged, and says what standard error is.
TerminalTraits TerminalBegin();

// Gives back whatever terminal setting TerminalBegin changed.
void TerminalEnd();

// Writes all of the text; a closed pipe or a full disk cannot stop an update:
// the text is dropped, and a failure on standard output is remembered for
// the exit status (TerminalOutputError).
void TerminalWrite(StdStream stream, const char* text, std::size_t length);

// The errno of the first write to standard output that failed, 0 if none
// has. Any thread.
int TerminalOutputError();

// The size of the terminal behind standard error; false when it has none.
bool TerminalSize(int& rows, int& columns);
