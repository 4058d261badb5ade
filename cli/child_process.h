// The station's runs: this same program started once per receiver, its
// standard output and standard error together in one pipe for the station to
// read. One implementation per platform (cli/posix/, cli/win32/).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct ChildProcess;

struct ChildUsage {
  double cpuSeconds = 0;  // user and system time, where known
  long maxRssKib = 0;     // largest resident size, where known
};

// This process's own largest resident size so far, in KiB; 0 if unknown.
// A run reports it itself: on Linux a parent's wait4 gives at least the
// parent's size when it started the child, as exec keeps the larger of the
// two marks.
long OwnPeakRssKib();

// This program's own executable, for starting it again; empty if unknown.
std::string OwnExecutable();

// Starts `program` with `args` (not counting the program's name), the
// environment inherited, standard input empty, outside the station's own
// group of processes, so that a Ctrl-C at the terminal reaches the station
// alone and each child hears it from the station exactly once. Null on
// failure, with `error` saying why.
ChildProcess* ChildStart(const std::string& program, const std::vector<std::string>& args, std::string& error);

// Reads what the child wrote, waiting for it; 0 once its output has ended.
std::size_t ChildRead(ChildProcess* child, char* buffer, std::size_t size);

// Passes an interruption on, for the exit status `status` (130 Ctrl-C, 143
// SIGTERM, 129 hang-up). Does nothing once the child has ended.
void ChildInterrupt(ChildProcess* child, int status);

// Waits for the child to end. Returns its exit status (128 + the signal that
// ended it), and what it used. ChildInterrupt may still be called after it.
int ChildWait(ChildProcess* child, ChildUsage& usage);

// Frees what is left of an ended child, once no thread uses it any more.
void ChildRelease(ChildProcess* child);
