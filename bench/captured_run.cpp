// Starting a program and reading all it writes, for the benchmarks that
// measure whole commands.
#include "bench/captured_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

// Spawns a program with its standard output on a pipe, reads that pipe to its end, and only then
// reaps the child, which yields the status, the resource use and the wall time. A pipe or spawn
// that fails leaves `started` false.
extern char** environ;

namespace bench {

CapturedRun RunCapturing(const std::vector<std::string>& argv, bool quietErrors, const char* who) {
  CapturedRun run;
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 below makes a copy without that
  // flag.
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (quietErrors) posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, args[0], &files, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  // With our write end still open, the read loop would never see the end.
  close(out[1]);
  if (failed != 0) {
    close(out[0]);
    std::fprintf(stderr, "%s: cannot start %s: %s\n", who, args[0], std::strerror(failed));
    return run;
  }
  run.started = true;
  char chunk[65536];
  for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.out.append(chunk, static_cast<std::size_t>(got));
  }
  close(out[0]);
  int raw = 0;
  while (wait4(pid, &raw, 0, &run.used) < 0 && errno == EINTR) {}
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Ended by signal 9, for example, it gives 128 + 9 = 137.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return run;
}

}  // namespace bench
