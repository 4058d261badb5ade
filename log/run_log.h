// Each run's log kept in a file, so that a user calling support can send it:
// one file per run, named by the run's start time, the newest kRunLogsKept
// kept and never one a run still writes. Writing it never stops an update: a
// file that cannot be written is said once on standard error and then left
// alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Twice the port table's 60 ports: a station run over every port keeps all
// its receivers' files and those of the run before.
constexpr std::size_t kRunLogsKept = 120;
// A run's file stops taking the receiver's records once it holds this much
// (a receiver flooding them writes some 14 MB a minute); the updater's own
// lines always go on, and the file says how much was not kept.
constexpr std::uintmax_t kRunLogFileLimit = 20 * 1024 * 1024;
// The run-log directory as a whole: the oldest files not in use are pruned to
// stay under it, and with none left to prune the receiver's records stop.
constexpr std::uintmax_t kRunLogDirectoryLimit = 320 * 1024 * 1024;

// How long a run's end waits for its file to be written out. The writer
// writes each batch at once, so a working disk takes the last lines in
// milliseconds; one that has taken nothing for this long (a frozen or hung
// file system) is given up on: the end returns, a line on standard error
// says the file's last lines are missing, and the writer is left in its
// write (closing the file if it ever returns), so that the program can end.
constexpr std::chrono::milliseconds kRunLogEndWait{5000};

// Where the run logs go, as the user reads it (for the usage text and README).
extern const char kRunLogPlace[];

// The directory for the run logs (log/<platform>/run_log_place.cpp): the
// state directory (log/state_directory.h); empty when there is none.
std::string RunLogDirectory();

// Makes the run-log directory if need be, and says whether it may be
// written, as MakeStateDirectory does.
bool MakeRunLogDirectory(const std::string& directory, std::string& reason);

// How opening a file the user named for a run's log went.
enum class NamedRunLog { kOpened, kNotRegular, kHeld, kFailed };

// Opens the file a user named for a run's log (--log) without waiting, since
// a FIFO nobody reads would hold the open for ever, and keeps it only if it
// is a regular file: a device, the receiver's own port among them, never
// takes log text. The file is locked as in use before it is emptied, so a
// file another run is writing is left as it is (kHeld), never truncated under
// that run. kFailed leaves errno set (log/<platform>/).
NamedRunLog OpenNamedRunLog(const std::string& path, std::FILE*& file);

// What a run's file says of the run above its transcript.
struct RunLogContext {
  std::string frontEnd;  // the program and how it was asked, "varnok-flash --port /dev/ttyUSB0"
  std::string device;    // the device with its USB identity, where it is known at the start
};

// Starts a run's log: in `file` when given (opened by OpenNamedRunLog),
// otherwise a new file named by the time now in RunLogDirectory(), made if
// need be, with the oldest logs not in use pruned to leave room for it
// within kRunLogsKept and kRunLogDirectoryLimit. Any log still open is ended
// first. Returns the run's number for RunLogEnd, or 0 when the file cannot be
// made; the reason has then been written to standard error.
// The file opens with a header, its lines starting "# ": the date and time
// with the zone, the updater's and the firmware's versions, the system, the
// front end and the device (or that it is named below once found); the log's text follows as it was handed over,
// and the run's elapsed time closes it.
int RunLogBegin(const std::string& file = {}, const RunLogContext& context = {});

// The same with a file the caller has opened already, `path` naming it in
// complaints; the run's log owns it from here on, and closes it.
int RunLogBeginInFile(std::FILE* file, const std::string& path, const RunLogContext& context = {});

// The device the receiver was found on, with its USB identity, where the
// start did not know it: a "# Device:" line where it was found (the header's
// says "none yet"). The file is only appended to.
void RunLogDevice(const std::string& device);

// A line of the file's own between the log's lines, "# " before it: what the
// log view does not show, such as why a port did not open.
void RunLogNote(const std::string& line);

// Appends log text as it was handed to the log sink ("\r\n" kept), the
// receiver's records (LoggingReceiverRecords) only while the file and the
// directory have room for them. Called with the log lock held; does nothing
// between runs.
void RunLogWrite(const char* text, std::size_t length);

// Ends the run's log and closes its file; given a run's number, only if that
// run's log is still the one open (a later run may have begun meanwhile).
// Waits for the file to be written out at most kRunLogEndWait from the first
// ask to end (this one or RunLogFinish).
void RunLogEnd(int run = 0);

// Asks for the run's end without waiting: the closing lines (after
// `lastLine`, as RunLogEndWith puts it) are handed over, no more text is
// taken, and the writer writes everything out and ends, which
// RunLogWrittenOut() then says. For a front end that waits where Ctrl-C can
// still end the program, then calls RunLogEnd.
void RunLogFinish(const char* lastLine = nullptr);
const std::atomic<bool>& RunLogWrittenOut();

// For tests: what writes the log's text to its file, in place of the
// platform's own write (nullptr restores it); true when all was written. No
// option or environment of a program reaches it.
using RunLogWriteCall = bool (*)(std::FILE* file, const char* text, std::size_t length);
void SetRunLogWriteCall(RunLogWriteCall call);

// Ends the run's log as RunLogEnd does, after one last line, put on a line of
// its own; nothing logged later reaches the file. For a front end that ends
// the program in the middle of a run (the window closed during an update).
void RunLogEndWith(const char* line);

// The file of the run in progress or of the last run; empty before the first.
std::string RunLogPath();
