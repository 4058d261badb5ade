// Run logs: one file per run under the state directory, named by its start
// time, the newest kept; a log that cannot be written is said once and stops
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdlib.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/run_log.h"
#include "log/state_directory.h"
#include "support/text.h"
#include "varnok_settings.h"

namespace {

namespace fs = std::filesystem;

// Twice the port table's 60 ports: a station run over every port keeps its
// receivers' files and those of the run before.
constexpr int kLogsKept = 120;

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The log's text in a run's file, its own lines left out.
std::string Transcript(const fs::path& path) { return test::RunLogTranscript(ReadAll(path)); }

class RunLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "varnok-runlog-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    root_ = dir;
    setenv("XDG_STATE_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    RunLogEnd();
    unsetenv("XDG_STATE_HOME");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(RunLog, EachRunGetsAFileNamedByItsStartTimeHoldingTheLogAsWritten) {
  ASSERT_NE(RunLogBegin(), 0);
  const fs::path first = RunLogPath();
  RunLogWrite("\r\nLooking up Varnok..\r\n", 23);
  RunLogWrite("COM0 Opened\r\nChecking COM0... ", 30);
  RunLogWrite("not Varnok\r\n", 12);
  RunLogEnd();
  RunLogWrite("after the run\r\n", 15);  // between runs: nowhere
  EXPECT_EQ(first.parent_path(), root_ / "varnok");
  EXPECT_TRUE(std::regex_match(first.filename().string(), std::regex(R"(varnok-\d{8}-\d{6}\.log)"))) << first;
  EXPECT_EQ(Transcript(first), "\r\nLooking up Varnok..\r\nCOM0 Opened\r\nChecking COM0... not Varnok\r\n");

  // A second run within the same second has a file of its own.
  ASSERT_NE(RunLogBegin(), 0);
  const fs::path second = RunLogPath();
  RunLogWrite("Varnok not found\r\n", 18);
  RunLogEnd();
  EXPECT_NE(second, first);
  EXPECT_EQ(Transcript(second), "Varnok not found\r\n");
  EXPECT_EQ(Transcript(first).size(), 65u) << "the first run's file is left as it was";
}

TEST_F(RunLog, OnlyTheNewestRunsAreKeptAndOtherFilesAreLeftAlone) {
  const fs::path dir = root_ / "varnok";
  fs::create_directories(dir);
  for (std::size_t day = 1; day <= kLogsKept + 10; ++day) {
    char name[64];
    std::snprintf(name, sizeof name, "varnok-2025%02zu%02zu-120000.log", 1 + day / 28, 1 + day % 28);
    std::ofstream(dir / name) << "old";
  }
  std::ofstream(dir / "notes.txt") << "mine";
  ASSERT_NE(RunLogBegin(), 0);
  RunLogEnd();
  int logs = 0;
  for (const auto& entry : fs::directory_iterator(dir)) logs += entry.path().extension() == ".log" ? 1 : 0;
  EXPECT_EQ(logs, kLogsKept);
  EXPECT_TRUE(fs::exists(RunLogPath()));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_FALSE(fs::exists(dir / "varnok-20250102-120000.log")) << "the oldest went";
  EXPECT_FALSE(fs::exists(dir / "varnok-20250112-120000.log"));
  EXPECT_TRUE(fs::exists(dir / "varnok-20250113-120000.log")) << "no more than needed went";
}

// The age that counts is when a file was last written, not its name: a clock
// set back names new runs' files before old ones, and the names of one second
// sort "-10" before "-2". Either way the oldest go and the newest stay.
TEST_F(RunLog, ThePrunedAreTheLeastRecentlyWrittenWhateverTheirNames) {
  struct Case {
    const char* name;
    std::function<std::string(std::size_t)> nameOf;  // the i-th oldest file's name
  };
  const Case cases[] = {
      {"the clock set back",
       [](std::size_t i) {
         char name[64];
         std::snprintf(name, sizeof name, "varnok-2026%02zu%02zu-120000.log", 12 - i / 28, 28 - i % 28);
         return std::string(name);
       }},
      {"many runs in one second",
       [](std::size_t i) {
         return "varnok-20260101-120000" + (i == 0 ? std::string() : "-" + std::to_string(i + 1)) + ".log";
       }},
  };
  constexpr std::size_t kFiles = kRunLogsKept + 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / "varnok";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::ofstream(dir / c.nameOf(i)) << "an earlier run";
      fs::last_write_time(dir / c.nameOf(i), base + std::chrono::minutes(i));
    }
    ASSERT_NE(RunLogBegin(), 0);
    RunLogEnd();
    // One place is left for the new run's file.
    const std::size_t pruned = kFiles - (kRunLogsKept - 1);
    for (std::size_t i = 0; i < kFiles; ++i) EXPECT_EQ(fs::exists(dir / c.nameOf(i)), i >= pruned) << c.nameOf(i);
    EXPECT_TRUE(fs::exists(RunLogPath()));
  }
}

// Runs started together never prune each other's files, however many: here
// the directory is full of logs newer than theirs, so a pruner that ignored
// what is in use would take the other runs' files first.
TEST_F(RunLog, RunsAtOnceNeverPruneAFileInUseNorShareAName) {
  const fs::path dir = root_ / "varnok";
  fs::create_directories(dir);
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(24);
  for (std::size_t i = 0; i < kRunLogsKept; ++i) {
    const fs::path path = dir / ("varnok-20991231-235959-" + std::to_string(i + 2) + ".log");
    std::ofstream(path) << "later";
    fs::last_write_time(path, later);
  }
  constexpr int kRuns = 40;
  int started[2], go[2];
  ASSERT_EQ(pipe(started), 0);
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> runs;
  for (int i = 0; i < kRuns; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      if (RunLogBegin() == 0) _exit(1);
      const std::string first = "run " + std::to_string(i) + " begins\r\n";
      RunLogWrite(first.data(), first.size());
      (void)!write(started[1], "x", 1);
      char byte;
      (void)!read(go[0], &byte, 1);  // every run has begun
      const std::string last = "run " + std::to_string(i) + " ends\r\n";
      RunLogWrite(last.data(), last.size());
      RunLogEnd();
      _exit(0);
    }
    runs.push_back(pid);
  }
  close(go[0]);
  char byte;
  for (int i = 0; i < kRuns; ++i) ASSERT_EQ(read(started[0], &byte, 1), 1);
  close(go[1]);
  for (const pid_t pid : runs) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(started[0]);
  close(started[1]);
  std::set<int> whole;
  std::size_t logs = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++logs;
    const std::string text = Transcript(entry.path());
    int run = -1;
    if (std::sscanf(text.c_str(), "run %d begins", &run) != 1) continue;
    EXPECT_EQ(text, "run " + std::to_string(run) + " begins\r\nrun " + std::to_string(run) + " ends\r\n");
    EXPECT_TRUE(whole.insert(run).second) << "two files of run " << run;
  }
  EXPECT_EQ(whole.size(), static_cast<std::size_t>(kRuns)) << "a run's file was pruned while it ran";
  EXPECT_LE(logs, kRunLogsKept + kRuns);
}

// The receiver's records stop at the file's limit and the file says how much
// went; the updater's own lines, the last one included, are all kept.
TEST_F(RunLog, AFloodOfRecordsStopsAtTheFileLimitAndTheUpdatersLinesStay) {
  ASSERT_NE(RunLogBegin((root_ / "flood.log").string()), 0);
  const std::string record = "Received 'Response' [TunerInfo     ] len 28 <" + std::string(900, 'a') + ">\r\n";
  const std::string own = "send block 1/58 ........ ........ok\r\n";
  std::string kept;
  std::uintmax_t offered = 0;
  for (std::uintmax_t i = 0; offered < kRunLogFileLimit + 4 * 1024 * 1024; ++i) {
    {
      const ReceiverRecordsScope records;
      RunLogWrite(record.data(), record.size());
    }
    offered += record.size();
    if (i % 1000 == 0) {
      RunLogWrite(own.data(), own.size());
      kept += own;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writer keeps up, as a disk does
    }
  }
  RunLogWrite("Update successful\r\n", 19);
  RunLogEnd();
  const std::string file = ReadAll(root_ / "flood.log");
  EXPECT_LE(file.size(), kRunLogFileLimit + 4096);
  const std::string text = Transcript(root_ / "flood.log");
  const std::size_t records = test::Occurrences(text, record);
  EXPECT_GT(records * record.size(), kRunLogFileLimit - 64 * 1024) << "records stopped too soon";
  const std::string said = "... " + std::to_string(offered - records * record.size()) +
                           " further bytes of the receiver's records were not kept\r\n";
  EXPECT_TRUE(text.ends_with("Update successful\r\n" + said)) << text.substr(text.size() - 200);
  std::string own_lines;
  for (std::size_t at = 0; (at = text.find(own, at)) != std::string::npos; at += own.size()) own_lines += own;
  EXPECT_EQ(own_lines, kept);
}

// Mounts a file system of `megabytes` at `dir` that only this process and
// its children see: a mount namespace of its own, in a user namespace of its
// own unless it runs as root. False where the system allows neither.
bool MountSmallDisk(const fs::path& dir, int megabytes) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) return false;
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string size = "size=" + std::to_string(megabytes) + "m";
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

// A disk that fills keeps room for the updater's own lines: on a file system
// of 40 MB the receiver's records stop once it has 32 MB left, long before
// the file's own limit of 20 MB, and the file says how much went. The bounds
// allow for a writer that lags behind by a few batches.
TEST_F(RunLog, TheReceiversRecordsStopWhereTheDiskKeepsItsReserve) {
  constexpr std::uintmax_t kMiB = 1024 * 1024;
  const fs::path disk = root_ / "small";
  fs::create_directories(disk);
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(result[0]);
    if (!MountSmallDisk(disk, 40)) _exit(77);
    if (RunLogBegin((disk / "flood.log").string()) == 0) _exit(1);
    const std::string record = "Received 'Response' [TunerInfo     ] len 28 <" + std::string(900, 'a') + ">\r\n";
    for (std::uintmax_t offered = 0; offered < kRunLogFileLimit; offered += record.size()) {
      const ReceiverRecordsScope records;
      RunLogWrite(record.data(), record.size());
      if (offered % (256 * 1024) < record.size())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the writer keeps up, as a disk does
    }
    RunLogWrite("Update successful\r\n", 19);
    RunLogEnd();
    const std::string text = Transcript(disk / "flood.log");
    const std::string said = text.substr(text.rfind("Update successful\r\n"));
    const std::string report = std::to_string(fs::file_size(disk / "flood.log")) + "\n" + said;
    (void)!write(result[1], report.data(), report.size());
    _exit(0);
  }
  close(result[1]);
  std::string report;
  char chunk[512];
  for (ssize_t got; (got = read(result[0], chunk, sizeof chunk)) > 0;)
    report.append(chunk, static_cast<std::size_t>(got));
  close(result[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs mount namespaces (root, or user namespaces enabled)";
  ASSERT_EQ(WEXITSTATUS(status), 0) << report;
  const std::uintmax_t size = std::stoull(report);
  EXPECT_GT(size, 4 * kMiB) << "records stopped with the disk far from its reserve";
  EXPECT_LT(size, 16 * kMiB) << "records went on into the disk's reserve";
  const std::string said = report.substr(report.find('\n') + 1);
  EXPECT_TRUE(said.starts_with("Update successful\r\n... ")) << said;
  EXPECT_TRUE(said.ends_with(" further bytes of the receiver's records were not kept\r\n")) << said;
}

// The directory as a whole: a new run prunes the oldest files not in use to
// make room for itself, and a run that finds only files in use stops keeping
// the receiver's records instead of growing the directory.
TEST_F(RunLog, TheDirectoryStaysUnderItsLimitAndFilesInUseStay) {
  const fs::path dir = root_ / "varnok";
  fs::create_directories(dir);
  constexpr std::uintmax_t kOld = 16 * 1024 * 1024;  // sparse: nothing is written
  constexpr int kOldLogs = 30;
  std::vector<int> held;
  for (int i = 0; i < kOldLogs; ++i) {
    const fs::path path = dir / ("varnok-202501" + std::to_string(10 + i) + "-120000.log");
    std::ofstream(path).close();
    fs::resize_file(path, kOld);
    if (i % 3 == 0) {  // a third of them, the oldest among them, still written by their runs
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_EQ(flock(fd, LOCK_EX), 0);
      held.push_back(fd);
    }
  }
  const auto total = [&] {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(dir)) bytes += entry.file_size();
    return bytes;
  };
  ASSERT_NE(RunLogBegin(), 0);
  RunLogEnd();
  EXPECT_LE(total(), kRunLogDirectoryLimit - kRunLogFileLimit);
  for (int i = 0; i < kOldLogs; i += 3)
    EXPECT_TRUE(fs::exists(dir / ("varnok-202501" + std::to_string(10 + i) + "-120000.log"))) << i;
  EXPECT_FALSE(fs::exists(dir / "varnok-20250111-120000.log")) << "the oldest not in use went first";
  EXPECT_TRUE(fs::exists(dir / "varnok-20250139-120000.log"));

  // Every file in use, and more than the limit together.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const int fd = open(entry.path().c_str(), O_RDONLY);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      held.push_back(fd);
    else
      close(fd);  // held already
  }
  for (int i = 10; total() <= kRunLogDirectoryLimit; ++i) {
    const fs::path more = dir / ("varnok-202502" + std::to_string(i) + "-120000.log");
    std::ofstream(more).close();
    fs::resize_file(more, kOld);
    const int fd = open(more.c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    held.push_back(fd);
  }
  ASSERT_NE(RunLogBegin(), 0);
  const fs::path path = RunLogPath();
  const std::string record = "Received 'Ack' len 3 <04 01 02 >\r\n";
  for (int i = 0; i < 40000; ++i) {
    const ReceiverRecordsScope records;
    RunLogWrite(record.data(), record.size());
    if (i % 4000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  RunLogWrite("Update successful\r\n", 19);
  RunLogEnd();
  const std::string text = Transcript(path);
  EXPECT_LT(text.size(), 2 * 256 * 1024u) << "records went on past a check that found no room";
  EXPECT_NE(text.find("Update successful\r\n... "), std::string::npos);
  EXPECT_TRUE(text.ends_with(" further bytes of the receiver's records were not kept\r\n"));
  for (const int fd : held) close(fd);
}

TEST_F(RunLog, ALogThatCannotBeWrittenIsSaidOnceAndStopsNothing) {
  std::ofstream(root_ / "varnok") << "a file where the directory should be";
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunLogBegin(), 0);
  RunLogWrite("COM0 Opened\r\n", 13);
  RunLogEnd();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("varnok: cannot write the run's log '" + (root_ / "varnok").string() + "': ", 0), 0u)
      << said;
  EXPECT_TRUE(said.ends_with("; the update goes on\n")) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line";

  // A full disk: the write fails, said once however much more comes.
  testing::internal::CaptureStderr();
  ASSERT_NE(RunLogBeginInFile(std::fopen("/dev/full", "wb"), "/dev/full"), 0);
  for (int i = 0; i < 5; ++i) RunLogWrite("send block 1/58 ........ ........ok\r\n", 37);
  RunLogEnd();
  const std::string full = testing::internal::GetCapturedStderr();
  EXPECT_EQ(full,
            "varnok: cannot write the run's log '/dev/full': No space left on device; the update "
            "goes on\n");
}

TEST_F(RunLog, AnEarlierRunsEndLeavesALaterRunsLogOpen) {
  const int first = RunLogBegin((root_ / "first.log").string());
  const int second = RunLogBegin((root_ / "second.log").string());
  ASSERT_NE(first, 0);
  ASSERT_NE(second, first);
  RunLogEnd(first);
  RunLogWrite("Update successful\r\n", 19);
  RunLogEnd(second);
  EXPECT_EQ(Transcript(root_ / "second.log"), "Update successful\r\n");
  EXPECT_EQ(Transcript(root_ / "first.log"), "");
}

// A file that takes nothing more (a pipe nobody reads, as a stuck disk)
// holds up the writer thread, never the caller; all of it arrives once the
// file takes it again.
TEST_F(RunLog, AStuckFileNeverHoldsUpTheCaller) {
  const std::string fifo = (root_ / "stuck").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_NE(RunLogBeginInFile(std::fopen(fifo.c_str(), "wb"), fifo), 0);
  std::string sent;
  std::atomic<bool> handedOver{false};
  std::thread worker([&] {
    const std::string line = "send block 1/58 ........ ........ok\r\n";
    for (int i = 0; i < 8000; ++i) {  // about five pipes full
      RunLogWrite(line.data(), line.size());
      sent += line;
    }
    handedOver = true;
  });
  // A caller that waited for the pipe would never get here, nothing reads it.
  for (int i = 0; i < 1000 && !handedOver; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(handedOver) << "the caller waited for the file";
  std::string got;
  std::thread drain([&] {
    fcntl(reader, F_SETFL, 0);
    char chunk[65536];
    for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  });
  worker.join();
  RunLogEnd();  // writes out what is pending and closes: the drain sees the end
  drain.join();
  close(reader);
  got = test::RunLogTranscript(got);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// A disk that takes nothing holds the writer, never the run's end past
// kRunLogEndWait; the writer given up on, once its write returns, leaves the
// next run's log alone.
std::atomic<bool> g_diskFrozen{false};
bool FrozenWrite(std::FILE* file, const char* text, std::size_t length) {
  while (g_diskFrozen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return std::fwrite(text, 1, length, file) == length && std::fflush(file) == 0;
}

TEST_F(RunLog, AFrozenDiskIsGivenUpOnAndTheNextRunKeepsItsLog) {
  g_diskFrozen = true;
  SetRunLogWriteCall(FrozenWrite);
  ASSERT_NE(RunLogBegin((root_ / "frozen.log").string()), 0);
  RunLogWrite("Update successful\r\n", 19);
  testing::internal::CaptureStderr();
  RunLogEnd();  // returns once the wait has run out
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "varnok: the run's log '" + (root_ / "frozen.log").string() +
                "' was not written out: its disk took nothing for 5 s, and its last lines are missing\n");
  ASSERT_NE(RunLogBegin((root_ / "next.log").string()), 0);
  RunLogWrite("Varnok not found\r\n", 18);
  g_diskFrozen = false;  // the first writer's write returns
  // Batch after batch: a writer that took any of them would write it elsewhere.
  std::string sent = "Varnok not found\r\n";
  for (int i = 0; i < 20; ++i) {
    const std::string line = "line " + std::to_string(i) + "\r\n";
    RunLogWrite(line.data(), line.size());
    sent += line;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  RunLogEnd();
  SetRunLogWriteCall(nullptr);
  EXPECT_EQ(Transcript(root_ / "next.log"), sent);
  EXPECT_EQ(ReadAll(root_ / "next.log").find("frozen"), std::string::npos);
  EXPECT_TRUE(ReadAll(root_ / "frozen.log").starts_with("# Varnok run log\r\n"))
      << "its write went to its own file";
}

// Two closers at once (the worker ending its run while the program ends):
// the first is held in its close by a pipe nobody reads yet, so the second
// surely comes while it waits for the writer; both return and the log is whole.
TEST_F(RunLog, ClosersThatOverlapEachWaitForTheClose) {
  const std::string fifo = (root_ / "stuck").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_NE(RunLogBeginInFile(std::fopen(fifo.c_str(), "wb"), fifo), 0);
  const std::string line = "send block 1/58 ........ ........ok\r\n";
  std::string sent;
  for (int i = 0; i < 4000; ++i) {  // more than a pipe full
    RunLogWrite(line.data(), line.size());
    sent += line;
  }
  std::atomic<int> ended{0};
  std::thread first([&] {
    RunLogEnd();
    ++ended;
  });
  std::thread second([&] {
    RunLogEnd();
    ++ended;
  });
  std::thread next([&] {
    RunLogBegin((root_ / "next.log").string());
    ++ended;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a chance for all three to arrive
  EXPECT_EQ(ended, 0) << "a closer returned while the writer was still writing";
  std::string got;
  fcntl(reader, F_SETFL, 0);
  char chunk[65536];
  for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  first.join();
  second.join();
  next.join();
  close(reader);
  EXPECT_EQ(ended, 3);
  got = test::RunLogTranscript(got);
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
}

// Above the transcript the file says when, with what and on which device the
// run ran; a device found later is named where it was found, its header line
// saying so, unpadded; the open failures go between the log's lines, and the
// elapsed time ends it.
TEST_F(RunLog, TheFileSaysWhenWithWhatAndWhereAboveTheTranscript) {
  const std::string versions = std::string("# Updater:   ") + kUpdaterVersion +
                               "\r\n# Firmware:  " + kFirmwareVersion + (kStandInFirmware ? " (stand-in)" : "") +
                               "\r\n";
  const std::regex started(R"(# Started:   \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} \(.+\)\r\n)");
  const std::regex elapsed(R"(# Elapsed:   \d+\.\d s\r\n)");
  struct Case {
    const char* name;
    std::string atStart;  // the device known at the start
    int foundAfterMs;     // -1: never found
    std::string deviceLine;
  } cases[] = {
      {"named", "/dev/ttyUSB0, USB 0403:6001 FTDI FT232R USB UART, serial A10K3XYZ", -1,
       "# Device:    /dev/ttyUSB0, USB 0403:6001 FTDI FT232R USB UART, serial A10K3XYZ\r\n"},
      {"found once the header is out", "", 100, "# Device:    none yet; named below once found\r\n"},
      {"found at once", "", 0, "# Device:    none yet; named below once found\r\n"},
      {"not found", "", -1, "# Device:    none yet; named below once found\r\n"},
  };
  const std::string before = "\r\nLooking up Varnok..\r\n";
  const std::string after = "COM3 Opened\r\nChecking COM3... found a Varnok\r\nUpdate successful\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root_ / "run.log";
    ASSERT_NE(RunLogBegin(path.string(), {"varnok-flash, scanning COM0 to COM59", c.atStart}), 0);
    RunLogWrite(before.data(), before.size());
    RunLogNote("COM1 not found or busy: Opening serial port '/dev/ttyACM1': Permission denied");
    if (c.foundAfterMs >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.foundAfterMs));
      RunLogDevice("COM3 /dev/ttyACM3, USB 1d6b:0104 Varnok");
    }
    RunLogWrite(after.data(), after.size());
    RunLogEnd();
    std::vector<std::string> lines;
    const std::string file = ReadAll(path);
    for (std::size_t at = 0; at < file.size();) {
      const std::size_t end = file.find("\r\n", at) + 2;
      ASSERT_GT(end, at + 1) << "a line without its \\r\\n";
      lines.push_back(file.substr(at, end - at));
      at = end;
    }
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "# Varnok run log\r\n");
    EXPECT_TRUE(std::regex_match(lines[1], started)) << lines[1];
    EXPECT_EQ(lines[2] + lines[3], versions);
    EXPECT_TRUE(lines[4].starts_with("# System:    ") && lines[4].size() > 16) << lines[4];
    EXPECT_EQ(lines[5], "# Front end: varnok-flash, scanning COM0 to COM59\r\n");
    EXPECT_EQ(lines[6], c.deviceLine);
    EXPECT_EQ(lines[9], "# COM1 not found or busy: Opening serial port '/dev/ttyACM1': Permission denied\r\n");
    const bool namedBelow =
        std::count(lines.begin(), lines.end(), "# Device:    COM3 /dev/ttyACM3, USB 1d6b:0104 Varnok\r\n") == 1;
    EXPECT_EQ(namedBelow, c.foundAfterMs >= 0);
    if (c.foundAfterMs >= 0) {
      EXPECT_EQ(lines[10], "# Device:    COM3 /dev/ttyACM3, USB 1d6b:0104 Varnok\r\n");
    }
    EXPECT_TRUE(std::regex_match(lines.back(), elapsed)) << lines.back();
    EXPECT_EQ(test::RunLogTranscript(file), before + after) << "the transcript is the log's text unchanged";
  }
}

// A file the user names for the log is opened without waiting and kept only
// if it is a regular file; what was in it goes.
TEST_F(RunLog, ANamedLogIsARegularFileOrNothing) {
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, root_ / "to-fifo");
  std::ofstream(root_ / "old.log") << "an earlier run";
  fs::create_symlink(root_ / "old.log", root_ / "to-old.log");
  struct Case {
    fs::path path;
    NamedRunLog expected;
  } cases[] = {
      {root_ / "new.log", NamedRunLog::kOpened},
      {root_ / "old.log", NamedRunLog::kOpened},
      {root_ / "to-old.log", NamedRunLog::kOpened},
      {fifo, NamedRunLog::kNotRegular},  // nobody reads it: open() would block
      {root_ / "to-fifo", NamedRunLog::kNotRegular},
      {root_, NamedRunLog::kNotRegular},
      {"/dev/null", NamedRunLog::kNotRegular},
      {root_ / "no-such-dir/x.log", NamedRunLog::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::FILE* file = nullptr;
    EXPECT_EQ(OpenNamedRunLog(c.path.string(), file), c.expected);
    EXPECT_EQ(file != nullptr, c.expected == NamedRunLog::kOpened);
    if (file == nullptr) continue;
    ASSERT_NE(RunLogBeginInFile(file, c.path.string()), 0);
    RunLogWrite("Varnok not found\r\n", 18);
    RunLogEnd();
    EXPECT_EQ(Transcript(c.path), "Varnok not found\r\n");
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  // A file another run is writing is neither emptied nor written.
  ASSERT_NE(RunLogBegin((root_ / "shared.log").string()), 0);
  RunLogWrite("the first run's line\r\n", 22);
  {
    std::FILE* file = nullptr;
    EXPECT_EQ(OpenNamedRunLog((root_ / "shared.log").string(), file), NamedRunLog::kHeld);
    EXPECT_EQ(file, nullptr);
  }
  RunLogEnd();
  EXPECT_EQ(Transcript(root_ / "shared.log"), "the first run's line\r\n");
  // The same rule holds for RunLogBegin given a path: said, and nothing kept.
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunLogBegin(fifo.string()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "varnok: cannot write the run's log '" + fifo.string() +
                                                        "': not a regular file; the update goes on\n");
}

// Folders of the test's own: `mine` the running user's, and, as root,
// `theirs` another user's (nobody's).
class StateFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "varnok-folders-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    base_ = dir;
    chmod(base_.c_str(), 0755);
    fs::create_directory(Mine());
    fs::create_directory(Theirs());
    if (geteuid() == 0) {
      ASSERT_EQ(chown(Theirs().c_str(), kNobody, kNobody), 0);
    }
  }
  void TearDown() override {
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    fs::remove_all(base_);
  }
  fs::path Mine() const { return base_ / "mine"; }
  fs::path Theirs() const { return base_ / "theirs"; }
  static constexpr uid_t kNobody = 65534;
  fs::path base_;
};

TEST_F(StateFolders, FollowTheStateDirectoryAndIgnoreARelativeOne) {
  setenv("HOME", Mine().c_str(), 1);
  setenv("XDG_STATE_HOME", Mine().c_str(), 1);
  EXPECT_EQ(StateDirectory(), Mine().string() + "/varnok");
  setenv("XDG_STATE_HOME", "state", 1);
  EXPECT_EQ(StateDirectory(), Mine().string() + "/.local/state/varnok");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(StateDirectory(), Mine().string() + "/.local/state/varnok");
  unsetenv("HOME");
  // Root falls back on its home in the password database; others have none.
  const passwd* own = getpwuid(geteuid());
  EXPECT_EQ(StateDirectory(),
            geteuid() == 0 && own != nullptr ? std::string(own->pw_dir) + "/.local/state/varnok" : "");
}

// Root run with a user's environment kept (su without "-", sudo -E): the
// user's XDG_STATE_HOME and HOME give way to root's own folders, and a
// folder on the way that another user could change is refused.
TEST_F(StateFolders, AsRootNoOtherUsersFolderIsTakenOrWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: folders of another user's";
  setenv("XDG_STATE_HOME", Theirs().c_str(), 1);
  setenv("HOME", Mine().c_str(), 1);
  EXPECT_EQ(StateDirectory(), Mine().string() + "/.local/state/varnok");
  fs::create_directory_symlink(Theirs(), base_ / "link");
  setenv("XDG_STATE_HOME", (base_ / "link").c_str(), 1);
  EXPECT_EQ(StateDirectory(), Mine().string() + "/.local/state/varnok") << "a link to their folder is theirs";
  // A folder still to be made is as its nearest folder that exists.
  setenv("XDG_STATE_HOME", (Theirs() / "not/yet").c_str(), 1);
  EXPECT_EQ(StateDirectory(), Mine().string() + "/.local/state/varnok");
  setenv("XDG_STATE_HOME", (Mine() / "not/yet").c_str(), 1);
  EXPECT_EQ(StateDirectory(), Mine().string() + "/not/yet/varnok");
  setenv("XDG_STATE_HOME", Theirs().c_str(), 1);
  setenv("HOME", Theirs().c_str(), 1);
  const passwd* own = getpwuid(0);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(StateDirectory(), std::string(own->pw_dir) + "/.local/state/varnok");

  // What the folder is made in: root's alone, where a sticky folder (/tmp)
  // may be on the way, but no folder another user owns or may write to.
  const fs::path planted = Mine() / "planted", shared = Mine() / "shared", sticky = Mine() / "sticky";
  for (const fs::path& folder : {planted, shared, sticky}) fs::create_directory(folder);
  ASSERT_EQ(chown(planted.c_str(), kNobody, kNobody), 0);
  chmod(shared.c_str(), 0775);
  chmod(sticky.c_str(), 01777);
  fs::create_directory_symlink(Theirs(), Mine() / "via");
  struct Case {
    fs::path folder;
    bool taken;
  } cases[] = {
      {Mine() / "state/varnok", true}, {sticky / "varnok", true},      {planted / "varnok", false},
      {shared / "varnok", false},      {Mine() / "via/varnok", false},  // made, but in their folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    std::string reason;
    EXPECT_EQ(MakeStateDirectory(c.folder.string(), reason), c.taken) << reason;
    if (!c.taken) {
      EXPECT_NE(reason.find("is not root's alone"), std::string::npos) << reason;
    }
  }
  // A run's log says why it is not kept there, and the run goes on.
  const fs::path theirsBelow = Mine() / "varnok";
  fs::create_directory(theirsBelow);
  ASSERT_EQ(chown(theirsBelow.c_str(), kNobody, kNobody), 0);
  setenv("XDG_STATE_HOME", Mine().c_str(), 1);
  ASSERT_EQ(StateDirectory(), theirsBelow.string());
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunLogBegin(), 0);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("the folder " + theirsBelow.string() + " is not root's alone"), std::string::npos) << said;
}

}  // namespace
