// Test helper: varnok-flash run as a program, both streams collected. Needs
// VARNOK_FLASH_PROGRAM, the path of the tests' build of it (varnok-flash-test),
// from the test's build.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace test {

// A run that outlives this is a hang, not a slow machine.
constexpr auto kHangLimit = std::chrono::seconds(90);

// What the run being collected must reach next, and by when: set by
// NextStepWithin, cleared as each run's collection ends.
inline std::chrono::steady_clock::time_point g_stepDeadline = std::chrono::steady_clock::time_point::max();
inline std::string g_awaitedStep;

// Called before a run starts, or by its watch once the run has reached one of
// its steps: the next one (`awaited`; the end of the run after a Ctrl-C) must
// come within `limit`, or the child is killed and the test fails at once,
// saying which step did not come, instead of waiting out kHangLimit.
inline void NextStepWithin(std::chrono::milliseconds limit, const std::string& awaited) {
  g_stepDeadline = std::chrono::steady_clock::now() + limit;
  g_awaitedStep = awaited;
}

// Sends `signal` to the child, which must then end within `limit`.
inline void Interrupt(pid_t child, int signal = SIGINT,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  kill(child, signal);
  NextStepWithin(limit, "the end of the run after signal " + std::to_string(signal));
}

struct Finished {
  int status = -1;  // exit status, or 128 + signal if it was killed
  std::string out, err;
};

// Reads the child's standard output and error from `outFd` and `errFd` until
// both end, then reaps it; the descriptors are closed. `watch` sees the
// standard output so far each time more arrives (and, with `watchWhenIdle`,
// each tenth of a second that nothing does), and may signal the child. A
// child that outlives kHangLimit, or whose next step does not come when
// NextStepWithin said, is killed and the test fails.
inline Finished CollectUntilExit(pid_t child, int outFd, int errFd,
                                 const std::function<void(pid_t, const std::string&)>& watch, bool watchWhenIdle) {
  using Clock = std::chrono::steady_clock;
  Finished result;
  const auto deadline = Clock::now() + kHangLimit;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (Clock::now() > deadline) {
      kill(child, SIGKILL);
      ADD_FAILURE() << "varnok-flash did not end";
      break;
    }
    if (Clock::now() > g_stepDeadline) {
      kill(child, SIGKILL);
      ADD_FAILURE() << "varnok-flash: " << g_awaitedStep << " did not come in time";
      break;
    }
    if (poll(fds, 2, 100) <= 0) {
      if (watch && watchWhenIdle) watch(child, result.out);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      // A terminal whose last user has gone reads as an error (EIO): its end.
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(got));
      if (i == 0 && watch) watch(child, result.out);
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  g_stepDeadline = Clock::time_point::max();
  int raw = 0;
  waitpid(child, &raw, 0);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return result;
}

// Runs varnok-flash with `args`, collecting both streams. `watch` sees the
// standard output so far each time more arrives and each tenth of a second,
// and may signal the child. With `allowStandIn` false the child runs without
// VARNOK_ALLOW_STANDIN, as a user would start it. `extraEnvironment`
// ("NAME=value") is added to what the child inherits, in place of the same
// names. With `standardOutput` >= 0 the child writes its standard output
// there instead, and none is collected.
// RunProgram is the same with another program than the tests' varnok-flash.
inline Finished RunProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::function<void(pid_t, const std::string&)>& watch = {},
                           bool allowStandIn = true, const std::vector<std::string>& extraEnvironment = {},
                           int standardOutput = -1) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is made before the fork: the child of a process with
  // threads calls nothing that allocates.
  std::vector<std::string> environment;
  const auto replaced = [&extraEnvironment](const char* entry) {
    for (const std::string& extra : extraEnvironment) {
      const std::size_t name = extra.find('=') + 1;  // the name and its '='
      if (std::strncmp(entry, extra.c_str(), name) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!allowStandIn && std::strncmp(*e, "VARNOK_ALLOW_STANDIN=", 21) == 0) continue;
    if (replaced(*e)) continue;
    environment.emplace_back(*e);
  }
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(standardOutput >= 0 ? standardOutput : out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  return CollectUntilExit(child, out[0], err[0], watch, true);
}

inline Finished RunFlash(const std::vector<std::string>& args,
                         const std::function<void(pid_t, const std::string&)>& watch = {},
                         bool allowStandIn = true, const std::vector<std::string>& extraEnvironment = {},
                         int standardOutput = -1) {
  return RunProgram(VARNOK_FLASH_PROGRAM, args, watch, allowStandIn, extraEnvironment, standardOutput);
}

// A pipe already full, for a child's output that takes nothing (a reader
// that never reads, a terminal held by Ctrl-S): writes to `writeEnd` block.
// Both ends are this process's to close.
inline bool FullPipe(int& readEnd, int& writeEnd) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  const std::string filler(4096, 'x');
  while (write(ends[1], filler.data(), filler.size()) > 0) {}
  readEnd = ends[0];
  writeEnd = ends[1];
  return fcntl(writeEnd, F_SETFL, 0) == 0;
}

}  // namespace test
