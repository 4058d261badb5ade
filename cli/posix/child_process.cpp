// Children on POSIX systems: posix_spawn of /proc/self/exe in a process group
// of its own. The end is first waited for without reaping, so an
// interruption passed on meanwhile reaches the child or its zombie, never a
// process that took over its number.
#include "cli/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

extern char** environ;

struct ChildProcess {
  pid_t pid = -1;
  int output = -1;
  std::mutex lock;
  bool reaped = false;
};

std::string OwnExecutable() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return std::string(path, static_cast<std::size_t>(length));
}

long OwnPeakRssKib() {
  // VmHWM is this image's own high-water mark, counted from its exec; the
  // kernel takes it away with the memory once the process has ended.
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(status);
  return kib;
}

ChildProcess* ChildStart(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files, pipeEnds[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Interruptions are blocked here and taken by a wait; the child sets its
  // own up the same way, and meanwhile keeps any that arrives pending.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored here; the child decides for itself
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  close(pipeEnds[1]);
  if (failed != 0) {
    close(pipeEnds[0]);
    error = std::strerror(failed);
    return nullptr;
  }
  auto* child = new ChildProcess;
  child->pid = pid;
  child->output = pipeEnds[0];
  return child;
}

std::size_t ChildRead(ChildProcess* child, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = read(child->output, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

void ChildInterrupt(ChildProcess* child, int status) {
  std::lock_guard<std::mutex> hold(child->lock);
  if (!child->reaped) kill(child->pid, status > 128 ? status - 128 : SIGINT);
}

int ChildWait(ChildProcess* child, ChildUsage& usage) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
  int raw = 0;
  rusage used{};
  {
    std::lock_guard<std::mutex> hold(child->lock);
    while (wait4(child->pid, &raw, 0, &used) < 0 && errno == EINTR) {}
    child->reaped = true;
  }
  usage.cpuSeconds = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                     static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  // Not the child's own: exec keeps the mark of the memory it replaced,
  // here this process's. The run's own figure comes in its result line.
  usage.maxRssKib = used.ru_maxrss;
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 1;
}

void ChildRelease(ChildProcess* child) {
  if (child == nullptr) return;
  close(child->output);
  delete child;
}
