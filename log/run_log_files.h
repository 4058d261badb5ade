// The run logs' files in their directory: their names, which are in use, and
// the pruning that keeps the directory within its bounds. Private to log/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Makes a new run log in `directory`, named by the time now, and holds it as
// in use until it is closed. `path` is set to its name; null on failure,
// errno set.
std::FILE* CreateRunLogNow(const std::string& directory, std::string& path);

// Removes the oldest run logs in `directory` (by modification time) that no
// run has open until at
// most `keepCount` are left and they hold at most `keepBytes` together; files
// in use are passed over. Returns the bytes the run logs left there hold.
std::uintmax_t PruneRunLogs(const std::string& directory, std::size_t keepCount, std::uintmax_t keepBytes);

// What the platform does (log/<platform>/run_log_place.cpp):

// Makes `path` as a new file for writing, failing with EEXIST when it is
// there already, so that no name is used twice while its file exists, and
// holds it as in use. Null on failure, errno set.
std::FILE* CreateNewRunLog(const std::string& path);

// Holds a file the user named as in use, so that no run prunes it while it
// is written (it may be in the run-log directory).
void HoldRunLog(std::FILE* file);

// Removes the run log at `path` unless a run has it open; true if removed.
bool RemoveUnusedRunLog(const std::string& path);

// Appends the text to the run log's file, past everything written so far,
// with the system's own write: the C library's buffer never holds any of it,
// so a program that ends while a write hangs has nothing left to flush.
bool AppendToRunLog(std::FILE* file, const char* text, std::size_t length);

// The date and time now with the zone, "2026-12-25 18:03:12 +0100 (CET)".
std::string LocalTimeText();

// The operating system, its version and the machine, for the header.
std::string SystemDescription();
