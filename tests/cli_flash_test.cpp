// varnok-flash run as a program against the simulated receiver on a
// pseudo-terminal: the --port transcript byte for byte, the progress bar on a
// terminal, the exit statuses, Ctrl-C mid-block and mid-scan, --simulate, and
// the port table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/arguments.h"
#include "cli/flash_run.h"
#include "cli/json_output.h"
#include "cli/station/child_lines.h"
#include "cli/port_list.h"
#include "cli/run_context.h"
#include "log/run_log.h"
#include "firmware/firmware_image.h"
#include "link/port_names.h"
#include "link/serial_port.h"
#include "log/run_log.h"
#include "protocol/abandon.h"
#include "sim/sim_receiver.h"
#include "tests/support/clean_run.h"
#include "tests/support/device_group.h"
#include "tests/support/run_flash.h"
#include "tests/support/text.h"
#include "update/firmware_update.h"
#include "varnok_settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::Finished;
using test::kHangLimit;

// A child process of the test: its code after the fork (its result is the
// exit status), what this process does right after the fork (where the
// receivers the child uses are started: this process has no thread of its own
// when it forks, so the child may run the updater's code without exec), and
// whether standard error is a terminal (a pseudo-terminal of kTerminalColumns,
// as a user's) instead of a pipe.
struct Child {
  std::function<int()> body;
  std::function<void()> started;
  bool errOnTerminal = false;
};

constexpr int kTerminalColumns = 100;

// Opens a pseudo-terminal pair, the slave raw (bytes pass unchanged) and
// sized; false if the system has none.
bool OpenTerminal(int& master, int& slave) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
  slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return false;
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  const winsize size{24, kTerminalColumns, 0, 0};
  return ioctl(slave, TIOCSWINSZ, &size) == 0;
}

// Runs `child`, collecting both streams. `watch` sees the standard output so
// far each time more arrives, and may signal the child.
Finished RunChild(const Child& child, const std::function<void(pid_t, const std::string&)>& watch) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  if (child.errOnTerminal) {
    if (!OpenTerminal(err[0], err[1])) {
      ADD_FAILURE() << "no pseudo-terminal";
      return {};
    }
  } else if (pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    _exit(child.body());
  }
  close(out[1]);
  close(err[1]);
  if (child.started) child.started();
  return test::CollectUntilExit(pid, out[0], err[0], watch, false);
}

// Runs varnok-flash with `args`. With `allowStandIn` false the child runs
// without VARNOK_ALLOW_STANDIN, as a user would start it.
Finished RunFlash(const std::vector<std::string>& args,
                  const std::function<void(pid_t, const std::string&)>& watch = {}, bool allowStandIn = true,
                  bool errOnTerminal = false) {
  std::vector<std::string> all = {VARNOK_FLASH_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  Child child;
  child.errOnTerminal = errOnTerminal;
  child.body = [&all, allowStandIn, errOnTerminal] {
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!allowStandIn) unsetenv("VARNOK_ALLOW_STANDIN");
    if (errOnTerminal) setenv("TERM", "xterm", 1);
    execv(argv[0], argv.data());
    return 127;
  };
  return RunChild(child, watch);
}

// Real GDL 90 traffic (no vendor messages of the receiver's own), so the log
// holds nothing but the update's lines.
sim::SimOptions CapturedTraffic() {
  sim::SimOptions options;
  options.captureFile = std::string(VARNOK_TEST_DATA_DIR) + "/gdl90-capture.bin";
  return options;
}

std::string ReadAll(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "(no file " + path + ")";
  std::string text;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
  std::fclose(file);
  return text;
}

// The one file in the directory, or a text that says there was not one.
std::string OnlyFile(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
  }
  return names.size() == 1 ? directory + "/" + names[0]
                           : "(" + std::to_string(names.size()) + " files in " + directory + ")";
}

TEST(CliFlash, PortRunWritesTheWindowsLogByteForByte) {
  sim::SimReceiver receiver(CapturedTraffic());
  ASSERT_TRUE(receiver.Start());
  const std::string device = receiver.DevicePath();
  char state[] = "/tmp/varnok-state-XXXXXX";
  ASSERT_NE(mkdtemp(state), nullptr);
  setenv("XDG_STATE_HOME", state, 1);
  const Finished run = RunFlash({"--port", device});
  // The run's log is kept, the same bytes as standard output had.
  // Its own lines, the header first, say what ran where.
  const std::string kept = OnlyFile(std::string(state) + "/varnok");
  const std::string file = ReadAll(kept);
  EXPECT_EQ(test::RunLogTranscript(file), run.out) << kept;
  EXPECT_TRUE(file.starts_with("# Varnok run log\r\n")) << file.substr(0, 300);
  EXPECT_NE(file.find("\r\n# Front end: varnok-flash --port " + device + "\r\n# Device:    " + device +
                      ", not a USB device\r\n\r\nLooking up Varnok..\r\n"),
            std::string::npos)
      << file.substr(0, 500);
  const std::string named = std::string(state) + "/named.log";
  const Finished notFound = RunFlash({"--port", "/nonexistent/ttyACM9", "--log", named});
  EXPECT_EQ(notFound.status, 2);
  // Why the device did not open is in the file, -v or not.
  const std::string namedFile = ReadAll(named);
  EXPECT_EQ(test::RunLogTranscript(namedFile), "\r\nLooking up Varnok..\r\nVarnok not found\r\n");
  EXPECT_NE(
      namedFile.find("\r\nLooking up Varnok..\r\n# /nonexistent/ttyACM9 not found: Opening "
                     "serial port '/nonexistent/ttyACM9': No such file or directory\r\nVarnok not found\r\n"),
      std::string::npos)
      << namedFile;
  EXPECT_EQ(OnlyFile(std::string(state) + "/varnok"), kept) << "--log writes there alone";
  std::filesystem::remove_all(state);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, test::CleanRunTranscript(device));
  EXPECT_EQ(run.err, "") << "no bar when standard error is not a terminal";
  EXPECT_TRUE(receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
  EXPECT_EQ(receiver.Stats().resets, 1);
}

// --log names a run's file: anything else is refused as bad usage before the
// program starts anything, Ctrl-C handling included. A FIFO nobody reads would
// otherwise hold it in open() for ever, and the receiver's own port would take
// the log's text.
// The scan's failed opens in the run's file: the ports with no device in one
// line, each device that exists and did not open in a line naming the kind
// of failure with the system's words.
TEST(CliFlash, ScanFileNamesAbsentPortsOnceAndEachFailedDeviceByItsKind) {
  std::string dir = (std::filesystem::temp_directory_path() / "varnok-notes-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string present = dir + "/ttyACM2";
  std::ofstream(present) << "";
  const std::string absent = dir + "/gone";
  struct Failure {
    int port;
    std::string device;
    SerialErrorKind kind;
    std::string reason;
  } failures[] = {
      {0, absent + "0", SerialErrorKind::kNotFound, "No such file or directory"},
      {1, absent + "1", SerialErrorKind::kNotFound, "No such file or directory"},
      {2, present, SerialErrorKind::kPermission, "Opening serial port 'x': Permission denied"},
      {3, absent + "3", SerialErrorKind::kNotFound, "No such file or directory"},
      {5, "", SerialErrorKind::kNotFound, ""},
      {6, present, SerialErrorKind::kBusy, "Opening serial port 'x': Device or resource busy"},
      {7, absent + "7", SerialErrorKind::kNotFound, "No such file or directory"},
      {8, absent + "8", SerialErrorKind::kNotFound, "No such file or directory"},
      {9, absent + "9", SerialErrorKind::kNotFound, "No such file or directory"},
      {10, present, SerialErrorKind::kConfiguration, "Setting up serial port 'x': Inappropriate ioctl for device"},
  };
  const std::string path = dir + "/run.log";
  CliOptions options;
  (void)RunContextOf(options, "");
  ASSERT_NE(RunLogBegin(path), 0);
  for (const Failure& f : failures)
    NoteOpenFailure(PortOpenFailure{f.port, f.device.c_str(), f.kind, 1, f.reason.c_str()});
  NoteReceiverFound("COM11", "");
  NoteScanEnd();  // once only: the found event ended the scan
  RunLogEnd();
  const std::string file = ReadAll(path);
  std::filesystem::remove_all(dir);
  std::string notes;
  for (std::size_t at = 0; (at = file.find("\r\n# ", at)) != std::string::npos;) {
    at += 2;
    const std::string line = file.substr(at, file.find("\r\n", at) - at);
    if (!line.starts_with("# Elapsed") && !line.starts_with("# Device")) notes += line + "\n";
  }
  EXPECT_EQ(
      notes.substr(notes.find("# COM2")),
      "# COM2 no permission: Opening serial port 'x': Permission denied\n"
      "# COM6 busy: Opening serial port 'x': Device or resource busy\n"
      "# COM10 refused the serial line settings: Setting up serial port 'x': Inappropriate ioctl for device\n"
      "# No device at COM0, COM1, COM3, COM5, COM7 to COM9\n")
      << file;
}

TEST(CliFlash, LogThatIsNotARegularFileIsRefusedAtOnce) {
  sim::SimReceiver receiver(CapturedTraffic());
  ASSERT_TRUE(receiver.Start());
  const std::string device = receiver.DevicePath();
  std::string root = (std::filesystem::temp_directory_path() / "varnok-badlog-XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(root + "/fifo", root + "/link-to-fifo");
  for (const std::string& log : {root + "/fifo", root + "/link-to-fifo", root, device, std::string("/dev/null")}) {
    SCOPED_TRACE(log);
    // A refusal that waits for the FIFO's reader is a hang: the run is ended there.
    test::NextStepWithin(10s, "the refusal of the log file");
    const Finished run = RunFlash({"--port", device, "--log", log});
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_EQ(run.err, "varnok-flash: --log FILE: not a regular file: " + log + "\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(receiver.Stats().bytesIn, 0u) << "the receiver was written to";
  std::filesystem::remove_all(root);
}

// Two runs given one --log file: the second is refused before it touches its
// receiver or the file, and the first's file stays whole.
TEST(CliFlash, ASecondRunOnTheSameLogIsRefusedAndTheFirstKeepsItsFile) {
  sim::SimOptions slow = CapturedTraffic();
  slow.baud = kLineBaud;  // a run of seconds, for the second to come in the middle
  sim::SimReceiver first(slow), second(CapturedTraffic());
  ASSERT_TRUE(first.Start() && second.Start());
  std::string root = (std::filesystem::temp_directory_path() / "varnok-sharedlog-XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  const std::string log = root + "/shared.log";
  int secondStatus = -1;
  std::string secondErr;
  const Finished run = RunFlash({"--port", first.DevicePath(), "--log", log}, [&](pid_t, const std::string& out) {
    if (secondStatus != -1 || out.find("send block 2/") == std::string::npos) return;
    const std::string command = std::string(VARNOK_FLASH_PROGRAM) + " --port " + second.DevicePath() + " --log " +
                                log + " >/dev/null 2>" + root + "/second.err";
    const int raw = std::system(command.c_str());
    secondStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : -2;
    secondErr = ReadAll(root + "/second.err");
  });
  EXPECT_EQ(secondStatus, kExitLogHeld);
  EXPECT_EQ(secondErr, "varnok-flash: --log FILE: another varnok-flash is writing " + log +
                           "; name another file, or wait for that run to end\n");
  EXPECT_EQ(second.Stats().bytesIn, 0u) << "the refused run wrote to its receiver";
  EXPECT_EQ(run.status, 0);
  const std::string file = ReadAll(log);
  EXPECT_TRUE(file.starts_with("# Varnok run log\r\n")) << file.substr(0, 200);
  EXPECT_EQ(test::RunLogTranscript(file), run.out);
  std::filesystem::remove_all(root);
}

// Standard error on a terminal: the bar is redrawn in place ("\r", the bar,
// erase to the end of the row) at 0 and after each verified block, and its
// last state stays as a line; standard output carries the log unchanged.
TEST(CliFlash, BarOnATerminalRunsFromNothingToTheWholeImage) {
  sim::SimReceiver receiver(CapturedTraffic());
  ASSERT_TRUE(receiver.Start());
  const std::string device = receiver.DevicePath();
  const Finished run = RunFlash({"--port", device}, {}, true, true);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, test::CleanRunTranscript(device));
  ASSERT_TRUE(run.err.starts_with("\r")) << run.err.substr(0, 200);
  ASSERT_TRUE(run.err.ends_with("\033[K\n")) << run.err.substr(run.err.size() > 200 ? run.err.size() - 200 : 0);
  std::vector<std::string> bars;
  for (std::size_t at = 1, end; at <= run.err.size(); at = end + 1) {
    end = std::min(run.err.find('\r', at), run.err.size());
    std::string piece = run.err.substr(at, end - at);
    if (end == run.err.size()) piece.pop_back();  // the line end after the last state
    ASSERT_TRUE(piece.ends_with("\033[K")) << piece;
    bars.push_back(piece.substr(0, piece.size() - 3));
  }
  // One drawing at 0, one after each block, and the last state once more.
  std::vector<std::size_t> expected = {0};
  for (std::size_t done = 1024; done < kFirmwareImageSize; done += 1024) expected.push_back(done);
  expected.push_back(kFirmwareImageSize);
  expected.push_back(kFirmwareImageSize);
  ASSERT_EQ(bars.size(), expected.size());
  const std::regex shape(
      R"(\[(#*)(-*)\] +(\d+)%  ([\d,]+)/58,817 bytes  \d+:\d\d elapsed  (--:--|\d+:\d\d) left)");
  for (std::size_t i = 0; i < bars.size(); ++i) {
    SCOPED_TRACE(bars[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(bars[i], m, shape));
    EXPECT_LE(bars[i].size(), static_cast<std::size_t>(kTerminalColumns - 1)) << "the last column stays free";
    std::string digits = m[4].str();
    std::erase(digits, ',');
    const std::size_t done = std::stoul(digits);
    EXPECT_EQ(done, expected[i]);
    EXPECT_EQ(std::stoul(m[3].str()), done * 100 / kFirmwareImageSize);
    const std::size_t cells = m[1].length() + m[2].length();
    EXPECT_EQ(static_cast<std::size_t>(m[1].length()), done * cells / kFirmwareImageSize);
  }
  EXPECT_TRUE(bars.front().starts_with("[-")) << "an empty bar first";
  EXPECT_NE(bars.back().find("##] 100%  58,817/58,817 bytes"), std::string::npos);
}

// Runs varnok-flash with the standard streams `closed` closed, as a service
// or another program's child may start it. Returns its exit status.
int RunFlashWithStreamsClosed(const std::vector<int>& closed, const std::vector<std::string>& args) {
  std::vector<std::string> all = {VARNOK_FLASH_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    for (int fd : closed) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const auto deadline = Clock::now() + kHangLimit;
  int raw = 0;
  while (waitpid(child, &raw, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &raw, 0);
      ADD_FAILURE() << "varnok-flash did not end";
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

TEST(CliFlash, WithItsStandardStreamsClosedNoTextReachesTheReceiver) {
  // The same clean run twice: the receiver must take the same bytes, its
  // commands and nothing else, whether the streams are open or not.
  sim::SimReceiver open(CapturedTraffic());
  ASSERT_TRUE(open.Start());
  const Finished run = RunFlash({"--port", open.DevicePath()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Standard output alone (the first free number would be the port's), and all three.
  const std::vector<int> cases[] = {{STDOUT_FILENO}, {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
  for (const std::vector<int>& closedStreams : cases) {
    sim::SimReceiver closed(CapturedTraffic());
    ASSERT_TRUE(closed.Start());
    EXPECT_EQ(RunFlashWithStreamsClosed(closedStreams, {"--port", closed.DevicePath()}), 0);
    EXPECT_TRUE(closed.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
    EXPECT_EQ(closed.Stats().commands, open.Stats().commands);
    EXPECT_EQ(closed.Stats().bytesIn, open.Stats().bytesIn)
        << closedStreams.size() << " closed: the log went into the port";
  }
}

struct StatusCase {
  const char* name;
  std::vector<std::string> args;  // "DEVICE" stands for the receiver's device
  bool silent;
  int confirmStatus;  // -1: the receiver approves
  int status;
  std::string outEnd;  // what standard output ends with
  std::string err;     // what standard error holds
};

TEST(CliFlash, ExitStatusSaysHowTheRunEnded) {
  const StatusCase cases[] = {
      {"quiet success keeps the final line",
       {"--port", "DEVICE", "--quiet"},
       false,
       -1,
       0,
       "Update successful\r\n",
       ""},
      {"checksum refused",
       {"--port", "DEVICE"},
       false,
       0xEE,
       1,
       "Update verify checksum failure\r\nFirmware Update failed\r\nUpdate not successful\r\n",
       ""},
      {"silent device", {"--port", "DEVICE"}, true, -1, 2, "... not Varnok\r\nVarnok not found\r\n", ""},
      {"no such device",
       {"--port", "/nonexistent/ttyACM9", "-v"},
       false,
       -1,
       2,
       "\r\nLooking up Varnok..\r\nVarnok not found\r\n",
       "/nonexistent/ttyACM9 not found or busy\r\n  Opening serial port '/nonexistent/ttyACM9': No "
       "such file or directory\n"},
      {"no such device, named without -v",
       {"--port", "/nonexistent/ttyACM9"},
       false,
       -1,
       2,
       "\r\nLooking up Varnok..\r\nVarnok not found\r\n",
       "Opening serial port '/nonexistent/ttyACM9': No such file or directory\n"},
      {"a directory",
       {"--port", "/"},
       false,
       -1,
       2,
       "Varnok not found\r\n",
       "Opening serial port '/': Is a directory\n"},
      {"negative port number",
       {"--port", "com-1"},
       false,
       -1,
       64,
       "",
       "varnok-flash: no port 'com-1' (the ports are COM0 to COM59)\n"},
      {"port outside the table",
       {"--port", "COM60"},
       false,
       -1,
       64,
       "",
       "varnok-flash: no port 'COM60' (the ports are COM0 to COM59)\n"},
      {"bad option",
       {"--frobnicate", "--simulate"},
       false,
       -1,
       64,
       "",
       "varnok-flash: unknown option '--frobnicate' (see varnok-flash --help)\n"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimOptions options = CapturedTraffic();
    options.faults.silent = c.silent;
    options.faults.confirmStatus = c.confirmStatus;
    sim::SimReceiver receiver(options);
    ASSERT_TRUE(receiver.Start());
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
      if (a == "DEVICE") a = receiver.DevicePath();
    const Finished run = RunFlash(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.out.ends_with(c.outEnd)) << run.out.substr(run.out.size() > 200 ? run.out.size() - 200 : 0);
    if (c.status == 64 || c.args.back() == "--quiet") {
      EXPECT_EQ(run.out, c.outEnd) << "nothing but the final line";
    }
    EXPECT_EQ(run.err, c.err);
  }
}

// A device that would not open may be the receiver: the status says why, for
// the device named and for the scan alike, and so does the JSON result. For
// the locked device root runs the child without its file-mode override, so
// that the device refuses it too.
TEST(CliFlash, ExitStatusSaysWhyTheDeviceDidNotOpen) {
  struct Case {
    const char* name;
    bool scan;    // the scan of a port table holding the device, not --port
    bool locked;  // a device this user may not open, not one another program holds
    int status;
    const char* outcome;
    const char* openFailure;  // the result's, or "" for none
  };
  const Case cases[] = {
      {"named device held by another program", false, false, 75, "busy", "busy"},
      {"named device without permission", false, true, 77, "no_permission", "permission"},
      {"scan finds only a held device", true, false, 75, "busy", ""},
      {"scan finds only a device without permission", true, true, 77, "no_permission", ""},
  };
  std::string made = (std::filesystem::temp_directory_path() / "varnok-refused-XXXXXX").string();
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const char* dir = made.c_str();
  chmod(dir, 0755);
  const std::string locked = std::string(dir) + "/ttyACM0";
  close(open(locked.c_str(), O_CREAT | O_WRONLY, 0600));
  chmod(locked.c_str(), 0);
  const std::string table = std::string(dir) + "/table";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimReceiver receiver;
    ASSERT_TRUE(receiver.Start());
    const std::string device = c.locked ? locked : receiver.DevicePath();
    SerialChannel* holder = c.locked ? nullptr : SerialOpen(device.c_str(), kLineBaud);
    ASSERT_TRUE(c.locked || holder != nullptr) << SerialLastError();
    std::FILE* file = std::fopen(table.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "%s\n", device.c_str());
    std::fclose(file);
    std::vector<std::string> all = {VARNOK_FLASH_PROGRAM, "--json"};
    if (!c.scan) all.insert(all.end(), {"--port", device});
    Child child;
    child.body = [&] {
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      setenv("VARNOK_TEST_PORT_TABLE", table.c_str(), 1);
      setenv("XDG_STATE_HOME", dir, 1);
      // Root keeps its identity (the program may sit where nobody else may
      // reach it) but loses the right to pass over file modes.
      if (c.locked && geteuid() == 0 &&
          (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
           prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
        return 126;
      execv(argv[0], argv.data());
      return 127;
    };
    const Finished run = RunChild(child, {});
    if (holder != nullptr) SerialClose(holder);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::size_t last = run.out.rfind('\n', run.out.size() - 2);
    JsonFields result;
    ASSERT_TRUE(ParseJsonObject(run.out.substr(last + 1, run.out.size() - last - 2), result)) << run.out;
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["status"], std::to_string(c.status));
    EXPECT_EQ(result["outcome"], c.outcome);
    EXPECT_EQ(result["result"], "Varnok not found");
    EXPECT_EQ(result.contains("open_failure") ? result["open_failure"] : "", c.openFailure);
    EXPECT_EQ(receiver.Stats().bytesIn, 0u) << "nothing reached the held receiver";
  }
  std::filesystem::remove_all(dir);
}

TEST(CliFlash, CtrlCClosesThePortAndExits130) {
  sim::SimOptions options = CapturedTraffic();
  options.baud = kLineBaud;  // a run of seconds, to be interrupted in the middle
  sim::SimReceiver receiver(options);
  ASSERT_TRUE(receiver.Start());
  receiver.SetFlash(0xFF);
  const std::string device = receiver.DevicePath();
  std::string dir = (std::filesystem::temp_directory_path() / "varnok-ctrlc-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string logFile = dir + "/run.log";
  bool sent = false;
  const Finished run =
      RunFlash({"--port", device, "--log", logFile}, [&sent](pid_t child, const std::string& out) {
        if (!sent && out.find("send block 4/") != std::string::npos) {
          test::Interrupt(child);
          sent = true;
        }
      });
  ASSERT_TRUE(sent);
  EXPECT_EQ(run.status, 130);
  // Standard error and the run's file say where the run was stopped; the
  // file has none of the abandoned worker's lines, which would read as a
  // cable fault.
  EXPECT_TRUE(
      std::regex_match(run.err, std::regex("varnok-flash: interrupted after [3-9] of 58 blocks were written "
                                           "and verified; the port is closed and the receiver keeps what "
                                           "the run had reached; run again to finish\n")))
      << run.err;
  const std::string file = ReadAll(logFile);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(
      std::regex_search(file, std::regex("send block [0-9]+/58 [^\r]*\r\nInterrupted by Ctrl-C after [3-9] of 58 "
                                         "blocks were written and verified\r\n# Elapsed: +[0-9.]+ s\r\n$")))
      << file.substr(file.size() > 400 ? file.size() - 400 : 0);
  EXPECT_EQ(file.find("fail"), std::string::npos);
  EXPECT_EQ(file.find("Update not successful"), std::string::npos);
  // The log stops where the run was, inside a block: no failure lines, no
  // final line.
  const std::string lastLine = run.out.substr(run.out.rfind("\r\n") + 2);
  EXPECT_TRUE(lastLine.starts_with("send block ")) << lastLine;
  EXPECT_EQ(run.out.find("fail"), std::string::npos);
  EXPECT_EQ(run.out.find("Update not successful"), std::string::npos);

  // The receiver keeps the blocks written so far and hears nothing more
  // once the command already on the paced line (a write chunk: 12 ms) is in.
  std::this_thread::sleep_for(50ms);
  const uint64_t commands = receiver.Stats().commands;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(receiver.Stats().commands, commands);
  const std::vector<uint8_t> flash = receiver.Flash();
  EXPECT_TRUE(std::equal(kFirmwareImage, kFirmwareImage + 3 * 1024, flash.begin()));
  EXPECT_FALSE(receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
  EXPECT_EQ(receiver.Stats().confirms, 0);
}

// Ctrl-C with the updater's own code in a child process, so that the test can
// hand it ports and look at them after the run has returned and before the
// program exits (when the system would close them anyway).
std::vector<std::string> g_childPorts;  // in the child: COM n's device

// COM0 is named at once; a later port only once the run is abandoned, so a
// Ctrl-C that a busy machine delivers late still finds the scan before any
// receiver on a later port.
bool ChildPorts(int number, char* name, std::size_t size) {
  if (number < 0 || static_cast<std::size_t>(number) >= g_childPorts.size()) return false;
  const auto limit = Clock::now() + 30s;
  while (number > 0 && !g_portAbandoned.load() && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  std::snprintf(name, size, "%s", g_childPorts[static_cast<std::size_t>(number)].c_str());
  return true;
}

constexpr int kPortStillHeld = 99;  // the child's status when a port would not open again

// The child: reads the device paths (one a line, COM0 first) from `paths`,
// runs the update as varnok-flash does, then opens every port again.
int UpdateInChild(int paths, CliMode mode, bool skipCurrent) {
  std::string text;
  char chunk[512];
  for (ssize_t got; (got = read(paths, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(got));
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    g_childPorts.push_back(text.substr(at, end - at));
  SetPortNameTable(ChildPorts);
  CliOptions options;
  options.mode = mode;
  if (mode == CliMode::kOnePort) options.device = g_childPorts.at(0);
  options.skipCurrent = skipCurrent;
  const int status = RunUpdate(options);
  // The program still runs: only its own closing can have freed the ports.
  for (const std::string& device : g_childPorts) {
    SerialChannel* again = SerialOpen(device.c_str(), kLineBaud);
    if (again == nullptr) return kPortStillHeld;
    SerialClose(again);
  }
  return status;
}

struct InterruptCase {
  const char* name;
  CliMode mode;
  const char* interruptAt;   // Ctrl-C once standard output holds this
  const char* lastLine;      // how the log's last line starts: nothing follows the Ctrl-C
  bool firstSilent;          // COM0 never answers (the scan listens there)
  const char* where;         // how standard error says where the run was stopped
  bool skipCurrent = false;  // COM0 holds the image, and the run checks it first
};

TEST(CliFlash, CtrlCMidBlockOrMidScanFreesThePortsBeforeTheProgramEnds) {
  const InterruptCase cases[] = {
      {"mid-block on --port", CliMode::kOnePort, "send block 4/", "send block ", false,
       "after [3-9] of 58 blocks were written and verified"},
      {"mid-check under --skip-current", CliMode::kOnePort, "check block 4/", "check block ", false,
       "after [3-9] of 58 blocks were checked", true},
      {"while the scan listens on a silent port", CliMode::kScan, "Checking COM0... ", "Checking COM0... ", true,
       "during the scan, before a receiver was found"},
  };
  for (const InterruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimOptions first = CapturedTraffic();
    first.baud = kLineBaud;  // a run of seconds, to be interrupted in the middle
    first.faults.silent = c.firstSilent;
    sim::SimReceiver com0(first), com1(CapturedTraffic());
    int paths[2];
    ASSERT_EQ(pipe2(paths, O_CLOEXEC), 0);
    Child child;
    child.body = [&paths, &c] {
      close(paths[1]);
      return UpdateInChild(paths[0], c.mode, c.skipCurrent);
    };
    child.started = [&] {
      close(paths[0]);
      const bool started = com0.Start() && com1.Start();
      com0.SetFlash(0xFF);
      if (c.skipCurrent) com0.SetFlash(std::span<const uint8_t>(kFirmwareImage, kFirmwareImageSize));
      const std::string text = started ? com0.DevicePath() + "\n" + com1.DevicePath() + "\n" : "";
      EXPECT_EQ(write(paths[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
      close(paths[1]);
    };
    bool sent = false;
    const Finished run = RunChild(child, [&sent, &c](pid_t pid, const std::string& out) {
      if (!sent && out.find(c.interruptAt) != std::string::npos) {
        test::Interrupt(pid);
        sent = true;
      }
    });
    ASSERT_TRUE(sent) << run.out.substr(0, 300);
    EXPECT_EQ(run.status, 130) << (run.status == kPortStillHeld ? "a port was still open" : "");
    EXPECT_TRUE(std::regex_match(run.err, std::regex(std::string("varnok-flash: interrupted ") + c.where +
                                                     "; the port is closed and the receiver keeps what "
                                                     "the run had reached; run again to finish\n")))
        << run.err;
    const std::string lastLine = run.out.substr(run.out.rfind("\r\n") + 2);
    EXPECT_TRUE(lastLine.starts_with(c.lastLine)) << lastLine;
    EXPECT_EQ(run.out.find("fail"), std::string::npos);
    EXPECT_EQ(com0.Stats().confirms, 0);
    EXPECT_EQ(com1.Stats().bytesIn, 0u) << "the scan went on to the next port";
    if (c.mode == CliMode::kScan) {
      EXPECT_EQ(com0.Stats().bytesIn, 0u) << "a listening scan sends nothing";
    }
  }
}

// Standard output that takes nothing (a pipe nobody reads, a terminal held
// by Ctrl-S) holds the log's writer in its write. Ctrl-C must still end the
// program, mid-update and once the update is over.
// A disk that takes nothing (a frozen file system) holds the run log's
// writer in its first write for good. The update still runs to its end and
// says how it ended; the program then ends, by itself once the log's wait has
// run out, or at once on a signal, with the run's own status.
bool WriteThatNeverReturns(std::FILE*, const char*, std::size_t) {
  for (;;) std::this_thread::sleep_for(1h);
}

TEST(CliFlash, AFrozenLogDiskNeverHoldsTheProgram) {
  struct Case {
    const char* name;
    bool json;
    int signal;  // sent once the outcome is out, or 0
    const char* said;
  };
  const Case cases[] = {
      {"SIGTERM after a --json run's result", true, SIGTERM,
       "varnok-flash: interrupted while the run's log was written out; its last lines are missing\n"},
      {"SIGHUP after an update's last line", false, SIGHUP,
       "varnok-flash: interrupted while the run's log was written out; its last lines are missing\n"},
      {"no signal", false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimReceiver receiver(CapturedTraffic());
    char log[] = "/tmp/varnok-frozen-XXXXXX";
    const int logFd = mkstemp(log);
    ASSERT_GE(logFd, 0);
    close(logFd);
    int path[2];
    ASSERT_EQ(pipe2(path, O_CLOEXEC), 0);
    Child child;
    child.body = [&] {
      close(path[1]);
      char device[256] = {};
      if (read(path[0], device, sizeof device - 1) <= 0) return 99;
      SetRunLogWriteCall(WriteThatNeverReturns);
      CliOptions options;
      options.mode = CliMode::kOnePort;
      options.device = device;
      options.logFile = log;
      options.json = c.json;
      return RunUpdate(options);
    };
    child.started = [&] {
      close(path[0]);
      const std::string device = receiver.Start() ? receiver.DevicePath() : "";
      EXPECT_EQ(write(path[1], device.data(), device.size()), static_cast<ssize_t>(device.size()));
      close(path[1]);
    };
    const char* outcome = c.json ? "\"outcome\":\"updated\"" : "Update successful\r\n";
    bool sent = false;
    test::NextStepWithin(60s, "the update's outcome");
    const Finished run = RunChild(child, [&](pid_t pid, const std::string& out) {
      if (sent || out.find(outcome) == std::string::npos) return;
      sent = true;
      if (c.signal != 0) {
        std::this_thread::sleep_for(100ms);  // into the wait for the log
        test::Interrupt(pid, c.signal, 3s);
      } else {
        test::NextStepWithin(kRunLogEndWait + 5s, "the end of the wait for the log");
      }
    });
    unlink(log);
    ASSERT_TRUE(sent) << run.out.substr(0, 300) << run.err;
    EXPECT_EQ(run.status, 0) << "the run's own status";
    EXPECT_EQ(run.err, c.said != nullptr ? std::string(c.said)
                                         : "varnok: the run's log '" + std::string(log) +
                                               "' was not written out: its disk took nothing for 5 s, and "
                                               "its last lines are missing\n");
    EXPECT_TRUE(receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
    EXPECT_EQ(receiver.Stats().resets, 1);
  }
}

TEST(CliFlash, CtrlCEndsTheProgramWhoseOutputTakesNothing) {
  struct Case {
    const char* name;
    bool afterTheUpdate;  // Ctrl-C once the receiver has reset, else mid-update
    const char* complaint;
  };
  const Case cases[] = {
      {"mid-update", false,
       "varnok-flash: interrupted after [0-9]+ of 58 blocks were written and verified; the port is "
       "closed and the receiver keeps what the run had reached; the log's last lines were not taken "
       "by its output\n"},
      {"after the update", true,
       "varnok-flash: interrupted; the update had ended, but the log's last lines were not taken "
       "by its output\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimOptions options = CapturedTraffic();
    options.baud = kLineBaud;  // a run of seconds, to be interrupted in the middle
    sim::SimReceiver receiver(options);
    ASSERT_TRUE(receiver.Start());
    const std::string device = receiver.DevicePath();
    int unread = -1, full = -1;
    ASSERT_TRUE(test::FullPipe(unread, full));
    // The run's file shows how far the worker got, whatever the pipe holds up.
    char log[] = "/tmp/varnok-stalled-XXXXXX";
    const int logFd = mkstemp(log);
    ASSERT_GE(logFd, 0);
    close(logFd);
    bool sent = false;
    test::NextStepWithin(c.afterTheUpdate ? 60s : 20s,
                         c.afterTheUpdate ? "the update's end" : "the 200th command");
    const Finished run = test::RunFlash(
        {"--port", device, "--log", log},
        [&](pid_t pid, const std::string&) {
          if (sent) return;
          if (c.afterTheUpdate) {
            if (ReadAll(log).find("Update successful\r\n") == std::string::npos) return;
            std::this_thread::sleep_for(300ms);  // past its last log line, held by the pipe
          } else if (receiver.Stats().commands <= 200) {
            return;
          }
          test::Interrupt(pid);
          sent = true;
        },
        true, {}, full);
    close(unread);
    close(full);
    unlink(log);
    ASSERT_TRUE(sent);
    EXPECT_EQ(run.status, 130);
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.complaint))) << run.err;
    EXPECT_EQ(receiver.Stats().resets, c.afterTheUpdate ? 1 : 0);
  }
}

TEST(CliFlash, SimulateUpdatesTheReceiverInTheSameProcess) {
  // --simulate needs no setting, even in a stand-in build.
  std::string made = (std::filesystem::temp_directory_path() / "varnok-state-XXXXXX").string();
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const char* state = made.c_str();
  setenv("XDG_STATE_HOME", state, 1);
  const Finished run = RunFlash({"--simulate"}, {}, false);
  // The scan's header names the port the receiver was found on once it was.
  const std::string file = ReadAll(OnlyFile(std::string(state) + "/varnok"));
  std::filesystem::remove_all(state);
  EXPECT_NE(file.find("\r\n# Front end: varnok-flash --simulate, a simulated receiver on COM0\r\n"),
            std::string::npos)
      << file.substr(0, 600);
  EXPECT_NE(file.find("\r\n# Device:    COM0 /dev/pts/"), std::string::npos) << file.substr(0, 900);
  EXPECT_EQ(test::RunLogTranscript(file), run.out.substr(0, test::RunLogTranscript(file).size()));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with(test::kLookingUp + test::FoundOn("COM0") + "erase ")) << run.out.substr(0, 200);
  EXPECT_NE(run.out.find("Update successful\r\n"), std::string::npos);
  EXPECT_TRUE(run.out.ends_with(
      "Simulated Varnok: its flash holds the firmware image 1.6.3 (58,817 bytes) and it has reset "
      "into it\n"))
      << run.out.substr(run.out.size() > 300 ? run.out.size() - 300 : 0);
  // --quiet keeps its promise of one line.
  const Finished quiet = RunFlash({"--simulate", "--quiet"}, {}, false);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "Update successful\r\n");
}

TEST(CliFlash, StandInBuildLeavesADeviceAloneWithoutTheSetting) {
  if (!kStandInFirmware) GTEST_SKIP() << "this build embeds a real image";
  const Finished version = RunFlash({"--version"}, {}, false);
  EXPECT_NE(version.out.find("embedded Varnok firmware 1.6.3 (stand-in), 58,817 bytes\n"), std::string::npos)
      << version.out;

  sim::SimReceiver receiver(CapturedTraffic());
  ASSERT_TRUE(receiver.Start());
  const Finished run = RunFlash({"--port", receiver.DevicePath()}, {}, false);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "This build carries a stand-in image, not Varnok firmware: it updates only a simulated "
            "receiver\r\nUpdate not successful\r\n");
  EXPECT_EQ(receiver.Stats().bytesIn, 0u) << "nothing was sent";
  // The port was never opened: it is free, and nothing held it.
  SerialChannel* free = SerialOpen(receiver.DevicePath().c_str(), kLineBaud);
  EXPECT_NE(free, nullptr) << SerialLastError();
  SerialClose(free);
}

TEST(CliFlash, OutputThatCannotBeWrittenEndsWithAnError) {
  for (const char* args : {"--help", "--version", "--list-ports --all"}) {
    const std::string command = std::string(VARNOK_FLASH_PROGRAM) + " " + args + " >/dev/full 2>/dev/null";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 74) << args << ": " << raw;
  }
  // An update, a --json run and the station whose output is lost: each
  // receiver's run ends as it would, and one line says what was lost and how
  // the run ended.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // DEVICE stands for the first receiver, OTHER for the second
  };
  const Case cases[] = {
      {"an update", {"--port", "DEVICE"}},
      {"a --json run", {"--port", "DEVICE", "--json"}},
      {"the station", {"--port", "DEVICE", "--port", "OTHER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimReceiver first(CapturedTraffic()), second(CapturedTraffic());
    ASSERT_TRUE(first.Start() && second.Start());
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
      args.push_back(arg == "DEVICE" ? first.DevicePath() : arg == "OTHER" ? second.DevicePath() : arg);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const Finished run = test::RunFlash(args, {}, true, {}, full);
    close(full);
    EXPECT_EQ(run.status, kExitOutput);
    EXPECT_EQ(run.err,
              "varnok-flash: cannot write to standard output: No space left on device; the run's "
              "outcome: updated\n");
    EXPECT_TRUE(first.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
    EXPECT_EQ(first.Stats().resets, 1);
  }
}

std::string g_openable, g_locked;

bool TablePorts(int number, char* name, std::size_t size) {
  const std::string paths[] = {g_openable, "/nonexistent/ttyACM1", g_locked};
  if (number < 0 || number > 2) return false;
  std::snprintf(name, size, "%s", paths[number].c_str());
  return true;
}

TEST(CliFlash, PortTableSaysWhichDevicesOpenAndHowToFixPermission) {
  sim::SimReceiver receiver;
  ASSERT_TRUE(receiver.Start());
  g_openable = receiver.DevicePath();
  char dir[] = "/tmp/varnok-ports-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  chmod(dir, 0755);
  g_locked = std::string(dir) + "/ttyUSB0";
  close(open(g_locked.c_str(), O_CREAT | O_WRONLY, 0600));
  chmod(g_locked.c_str(), 0);
  SetPortNameTable(TablePorts);
  // Root opens anything; the table is made with root's file rights dropped
  // on this thread alone (the pseudo-terminal is opened up to match).
  std::string table;
  std::thread lister([&table] {
    if (geteuid() == 0) {
      chmod(g_openable.c_str(), 0666);
      setfsgid(65534);
      setfsuid(65534);
    }
    table = PortTable(true);
  });
  lister.join();
  SetPortNameTable(nullptr);
  unlink(g_locked.c_str());
  rmdir(dir);

  const auto row = [&table](const std::string& port, const std::string& device) {
    const std::size_t at = table.find("\n" + port + " ");
    if (at == std::string::npos) return std::string();
    const std::size_t end = table.find('\n', at + 1);
    std::string line = table.substr(at + 1, end - at - 1);
    EXPECT_NE(line.find(device), std::string::npos) << line;
    return line.substr(line.find(device) + device.size());
  };
  SCOPED_TRACE(table);
  EXPECT_TRUE(row("COM0", g_openable).ends_with(" can be opened"));
  EXPECT_TRUE(row("COM1", "/nonexistent/ttyACM1").ends_with(" not present"));
  EXPECT_TRUE(row("COM2", g_locked).ends_with(" cannot be opened: Permission denied"));
  const std::size_t next = table.find('\n', table.find("\nCOM2 ") + 1) + 1;
  const std::string fix = table.substr(next, table.find('\n', next) - next);
  EXPECT_NE(fix.find(" fix: "), std::string::npos) << fix;
  EXPECT_NE(fix.find(test::LockedDeviceFixMark()), std::string::npos) << fix;
  EXPECT_TRUE(row("COM3", "-").ends_with(" no device path"));
}

// A device another program holds with the tty's exclusive flag alone, as
// ModemManager does while it probes a new device, is busy for root as for a
// user: the run exits 75 naming the holder, sends the receiver nothing, and
// the port list says the device cannot be opened and who holds it. The holder
// is a process of its own: the program's own opens are never its holders.
TEST(CliFlash, ADeviceAnotherProgramHoldsExclusivelyIsBusyForRootToo) {
  sim::SimReceiver receiver;
  ASSERT_TRUE(receiver.Start());
  const std::string device = receiver.DevicePath();
  int ready[2], release[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    close(release[1]);  // the test's closing its end lets this holder go
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const bool held = fd >= 0 && ioctl(fd, TIOCEXCL) == 0;
    (void)!write(ready[1], held ? "y" : "n", 1);
    char byte = 0;
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char held = 0;
  EXPECT_EQ(read(ready[0], &held, 1), 1);
  close(ready[0]);
  std::string tablePath = (std::filesystem::temp_directory_path() / "varnok-held-XXXXXX").string();
  const int tableFd = mkstemp(tablePath.data());
  ASSERT_GE(tableFd, 0);
  const std::string row = device + "\n";
  ASSERT_EQ(write(tableFd, row.data(), row.size()), static_cast<ssize_t>(row.size()));
  close(tableFd);
  Finished run, list;
  if (held == 'y') {
    run = RunFlash({"--port", device});
    setenv("VARNOK_TEST_PORT_TABLE", tablePath.c_str(), 1);
    list = RunFlash({"--list-ports"});
    unsetenv("VARNOK_TEST_PORT_TABLE");
  }
  close(release[1]);
  waitpid(holder, nullptr, 0);
  unlink(tablePath.c_str());
  ASSERT_EQ(held, 'y') << "the holder could not take the device";

  const std::string named = "(pid " + std::to_string(holder) + ")";
  EXPECT_EQ(run.status, 75) << run.out << run.err;
  EXPECT_NE(run.err.find("held by "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
  EXPECT_EQ(receiver.Stats().commands, 0u) << "a command reached the held device";
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(" cannot be opened: Device or resource busy\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(named), std::string::npos) << list.out;
}

}  // namespace

// A terminal emulator's own behaviour on resizing (the scroll region reset,
// rows pushed into the scrollback) is what loses lines, so the run is watched
// in a real one: tmux, its window resized while the bar is drawn.
class TmuxTerminal {
 public:
  TmuxTerminal() {
    char dir[] = "/tmp/varnok-tmux-XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = dir;
  }
  ~TmuxTerminal() {
    (void)Run("kill-server");
    std::filesystem::remove_all(dir_);
  }
  // A tmux command on this test's own server; what it printed.
  std::string Run(const std::string& command) const {
    const std::string line = "tmux -S '" + dir_ + "/socket' -f /dev/null " + command + " 2>/dev/null";
    std::string out;
    if (std::FILE* pipe = popen(line.c_str(), "r")) {
      char chunk[4096];
      for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
      pclose(pipe);
    }
    return out;
  }
  // The screen and the whole scrollback, wrapped lines joined.
  std::string Everything() const { return Run("capture-pane -p -J -S - -t run"); }
  bool WaitFor(const std::string& text, std::chrono::seconds limit) const {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      if (Everything().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(CliFlash, TerminalResizedMidUpdateLosesNoLine) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs tmux (apt-get install tmux)";
  struct Case {
    const char* name;
    int rowsThen, rowsLater;  // after block 5, after block 25 (30 before)
  } cases[] = {
      {"shrunk, then grown again", 12, 30},
      {"shrunk only", 12, 12},
      {"shrunk below room for the bar, then grown", 2, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmuxTerminal tmux;
    ASSERT_FALSE(tmux.Dir().empty());
    // A line four times a real one's speed: a run of a few seconds, so that
    // each resize still falls in the middle of the update.
    sim::SimOptions options;
    options.baud = 4 * kLineBaud;
    sim::SimReceiver receiver(options);
    ASSERT_TRUE(receiver.Start());
    // The writer is held between reading the terminal's size and drawing the
    // bar, so that each resize falls there: a bar drawn for the old size.
    const std::string program = "env VARNOK_ALLOW_STANDIN=1 VARNOK_TEST_BAR_DELAY_MS=150 XDG_STATE_HOME='" +
                                tmux.Dir() + "' '" + VARNOK_FLASH_PROGRAM + "' --port '" + receiver.DevicePath() +
                                "'; echo run-ended=$?; sleep 120";
    ASSERT_EQ(tmux.Run("new-session -d -x 100 -y 30 -s run \"" + program + "\""), "");
    ASSERT_TRUE(tmux.WaitFor("send block 5/58 ", 60s)) << tmux.Everything();
    tmux.Run("resize-window -t run -y " + std::to_string(c.rowsThen));
    ASSERT_TRUE(tmux.WaitFor("send block 25/58 ", 60s)) << tmux.Everything();
    tmux.Run("resize-window -t run -y " + std::to_string(c.rowsLater));
    ASSERT_TRUE(tmux.WaitFor("run-ended=", kHangLimit)) << tmux.Everything();

    const std::string seen = "\n" + tmux.Everything();
    for (int block = 1; block <= 58; ++block) {
      const std::string line = "\nsend block " + std::to_string(block) + "/58 ";
      EXPECT_NE(seen.find(line), std::string::npos) << "block " << block << " is gone:\n" << seen;
    }
    // Each log line stands as it was written: a bar drawn for the old size
    // lands on the log's rows, and what it leaves there trails a log line.
    const std::regex blockLine(R"(send block \d+/58 \.+ \.+ok)");
    std::istringstream lines(seen);
    std::string marred;
    for (std::string line; std::getline(lines, line);) {
      while (line.ends_with(' ')) line.pop_back();  // cells cleared, not written
      const bool bar = line.find(" elapsed ") != std::string::npos;
      if ((line.starts_with("send block") && !std::regex_match(line, blockLine)) ||
          (bar && !line.starts_with("[")))
        marred += line + "\n";
    }
    EXPECT_EQ(marred, "") << "log lines with something else on them";
    EXPECT_NE(seen.find("\nUpdate successful\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\nrun-ended=0\n"), std::string::npos) << seen;
  }
}
