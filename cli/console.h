// varnok-flash's output: the log on standard output byte for byte as it
// arrives, the progress bar on standard error when that is a terminal, and the
// program's own few lines. Safe from the worker, the reader and the main thread.
// From ConsoleBegin to ConsoleEnd a writer thread writes the streams; the
// calls queue their text in order and return, and wait only when the writer
// is far behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "link/serial_port.h"
#include "update/worker_events.h"

// Looks at the two streams. With `quiet` no log text and no bar is written
// (the caller says the run's final line, from the worker's finished event); with `verbose` the ports that cannot be opened are named on
// standard error.
void ConsoleBegin(bool quiet, bool verbose);

// The log sink: the text goes to standard output unchanged ("\r\n" kept).
// Queued for the writer; returns at once unless 64 KB are still queued.
void ConsoleLog(const char* text, std::size_t length);

// The update progress hook: redraws the bar in place.
void ConsoleProgress(std::size_t done, std::size_t total);

// Where "COM%d not found or busy" lines go: standard error with --verbose,
// with the system's reason and `help` (RecordOpenFailure's), nowhere
// otherwise, so standard output carries the log alone. Called on the worker's
// thread right after the failed open.
void ConsoleOpenFailure(const PortOpenFailure& failure, const std::string& help);

// The run is being abandoned: from now on no log text is passed on and no
// caller waits for room; what was queued before is still written, as after
// ConsoleFlush. Returns at once.
void ConsoleInterrupted();

// Asks the writer to write out everything queued and end; returns at once.
void ConsoleFlush();

// Set once the writer has written everything and ended (and while none
// runs). A stream that takes nothing (a pipe nobody reads, a terminal held
// by Ctrl-S) keeps it unset: the main thread waits for it where Ctrl-C can
// still end the program, then calls ConsoleEnd.
const std::atomic<bool>& ConsoleWritten();

// The run is over: everything queued is written, the bar's last state stays
// as a line and the terminal is given back. The writer has ended when it
// returns.
void ConsoleEnd();

// The program's last line on standard error before it ends at once: given at
// most a moment, since the stream may be one that takes nothing.
void ConsoleLastComplaint(const char* line);

// A line of the program's own on standard output, after the log.
void ConsoleSay(const char* line);

// A line of the program's own on standard error.
void ConsoleComplain(const char* line);

// The tests' build only (the shipped program sets none): called on the
// writer thread after it has read the terminal's size for a bar and before it
// draws it, so that a test can resize the terminal in that moment. Set before
// ConsoleBegin.
void SetConsoleBarDrawHook(void (*hook)());
