// Programs the benchmark times, each in a process of its own: natively, its
// output on a pipe or a terminal, and varnok-flash.exe under Wine, with the
// CPU it and its prefix's server take.
#include "bench/child_programs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/figures.h"

// Runs programs as child processes and works out what they cost. RunProgram forks the child,
// drains its output on a thread and reaps it; the Wine functions build on that. RunUnderWine adds
// the CPU of reaped children to that of the prefix's server, then ends the server, so that the
// next run starts another. WineRestShare compares pairs of such runs. The children's CPU is a
// total for the whole process, so another child reaped during a run would be counted in it.
extern char** environ;

namespace bench {

namespace {

// The prefix's server: it does a share of every Wine program's work.
pid_t WineServerOf(const std::string& prefix) {
  // A server is matched by the whole entry in its environment, so the prefix must be spelled
  // exactly as it was when the server started.
  const std::string wanted = "WINEPREFIX=" + prefix;
  for (pid_t pid = 1; pid < 4'194'304; ++pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    FILE* comm = std::fopen(path, "r");
    if (comm == nullptr) continue;
    char name[32] = "";
    const bool server =
        std::fgets(name, sizeof name, comm) != nullptr && std::strncmp(name, "wineserver", 10) == 0;
    std::fclose(comm);
    if (!server) continue;
    std::snprintf(path, sizeof path, "/proc/%d/environ", pid);
    FILE* env = std::fopen(path, "r");
    if (env == nullptr) continue;
    std::string all;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, env)) > 0) all.append(chunk, got);
    std::fclose(env);
    std::size_t at = 0;
    // The entries are separated by NUL bytes. Comparing a whole entry keeps a prefix /a from
    // matching a server of /ab.
    while (at < all.size()) {
      const std::size_t end = all.find('\0', at);
      if (all.compare(at, (end == std::string::npos ? all.size() : end) - at, wanted) == 0) return pid;
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return -1;
}

// CPU seconds a process has used, by /proc.
double CpuSeconds(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* stat = std::fopen(path, "r");
  if (stat == nullptr) return 0;
  char text[2048] = "";
  const std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  text[got] = '\0';
  // The command name may itself hold spaces or parentheses, so the fields are counted from the
  // last ')': in "7 (a) b) S 1" that is the one before S.
  const char* after = std::strrchr(text, ')');
  if (after == nullptr) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields 14 and 15, counted after the command's closing parenthesis.
  if (std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts only children already waited for, and the descendants they waited for in turn. It grows
// over the life of the process, so callers take the difference of two readings.
double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Ends the prefix's server, which holds the port until it goes (closing the
// receiver's pseudo-terminal under it would make it dump its state).
void EndWineServer(const WineRuns& wine) {
  const std::string wineserver = "/usr/lib/wine/wineserver";
  // First -k ends the server, then -w waits until it is gone; each helper is reaped before the
  // next step.
  for (const char* how : {"-k", "-w"}) {
    const pid_t child = fork();
    if (child == 0) {
      setenv("WINEPREFIX", wine.prefix.c_str(), 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execl(wineserver.c_str(), wineserver.c_str(), how, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
  }
}

}  // namespace

ChildRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                    Output output) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The comparison runs up to and including '=', so WINEDEBUG=-all replaces WINEDEBUG=x but
    // leaves WINEDEBUGGER=x. Each extra entry needs its '=': without one the compared length is
    // npos + 1 = 0, which matches everything.
    for (const std::string& extra : extraEnv)
      replaced = replaced || entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> args, envp;
  std::vector<std::string> argCopy = argv;
  for (std::string& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int readFd = -1, childOut = -1;
  std::string slaveName;
  if (output == Output::kPipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    readFd = fds[0];
    childOut = fds[1];
  } else {
    readFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (readFd < 0 || grantpt(readFd) != 0 || unlockpt(readFd) != 0) return {};
    slaveName = ptsname(readFd);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    ioctl(readFd, TIOCSWINSZ, &size);
  }
  // The argument and environment arrays are complete before the fork, so the child only makes
  // system calls until execve. That call searches no PATH: args[0] must be a path. If it fails,
  // the child exits with 127 and `ok` stays false.
  const pid_t child = fork();
  if (child == 0) {
    if (output == Output::kPipe) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(childOut, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    } else {
      // Only a session leader without a terminal gains one by opening it, so setsid comes before
      // the open, which leaves out O_NOCTTY.
      setsid();
      const int slave = open(slaveName.c_str(), O_RDWR);  // the session's controlling terminal
      dup2(slave, STDIN_FILENO);
      dup2(slave, STDOUT_FILENO);
      dup2(slave, STDERR_FILENO);
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Our copy of the pipe's write end must go, or the drain thread would never read the end.
  if (childOut >= 0) close(childOut);
  if (child < 0) {
    close(readFd);
    return {};
  }
  ChildRun run;
  // Reads while the child runs: a full pipe or terminal buffer would otherwise block the child,
  // and waitpid below would not return.
  std::thread drain([&] {
    char chunk[4096];
    for (;;) {
      const ssize_t got = read(readFd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // end of the pipe; EIO once the terminal's last user has gone
      run.tail.append(chunk, static_cast<std::size_t>(got));
      // Trims only past 8192 bytes, down to the last 4096: at 8200 the oldest 4104 go.
      if (run.tail.size() > 8192) run.tail.erase(0, run.tail.size() - 4096);
    }
  });
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  // `run.tail` belongs to the drain thread until this join, so it needs no lock.
  drain.join();
  close(readFd);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

std::string Find(const char* program) {
  const char* path = std::getenv("PATH");
  std::string all = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= all.size()) {
    // Without another ':' find gives npos, which min turns into the end of the text. For
    // "/usr/bin:/bin" the pieces are 0 to 8 and 9 to 13; then start is 14, past the size, and the
    // loop ends.
    const std::size_t end = std::min(all.find(':', start), all.size());
    const std::string candidate = all.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

bool LinkCom5(const WineRuns& wine, const std::string& device) {
  const std::string folder = wine.prefix + "/dosdevices";
  struct stat info {};
  if (!device.empty() && stat(folder.c_str(), &info) != 0)
    (void)RunProgram({wine.wineRun, wine.prefix, "cmd", "/c", "exit"}, {"WINEDEBUG=-all"}, Output::kPipe);
  const std::string link = folder + "/com5";
  // symlink does not replace an existing name, so the old link goes first. That there was none is
  // no error.
  unlink(link.c_str());
  if (device.empty() || symlink(device.c_str(), link.c_str()) == 0) return true;
  std::fprintf(stderr, "update_bench: cannot link %s to %s: %s\n", link.c_str(), device.c_str(),
               std::strerror(errno));
  return false;
}

ChildRun RunUnderWine(const WineRuns& wine, const std::string& exe, const std::string& port, double* cpu) {
  const double before = ChildrenCpuSeconds();
  const ChildRun r = RunProgram({wine.wineRun, wine.prefix, exe, "--port", port},
                                {"VARNOK_ALLOW_STANDIN=1", "WINEDEBUG=-all"}, Output::kPipe);
  if (cpu != nullptr) {
    // Read before EndWineServer, since the server's /proc entry goes with it. The server is new
    // for the run, so its whole CPU time counts.
    const pid_t server = WineServerOf(wine.prefix);
    *cpu = ChildrenCpuSeconds() - before + (server > 0 ? CpuSeconds(server) : 0);
  }
  EndWineServer(wine);
  return r;
}

double WineRestShare(const WineRuns& wine, const std::string& exe, int runs) {
  std::vector<double> shares;
  for (int i = 0; i < runs; ++i) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    if (!LinkCom5(wine, ptsname(master))) {
      close(master);
      return -1;
    }
    double silent = 0, missing = 0;
    const auto start = Clock::now();
    (void)RunUnderWine(wine, exe, "COM5", &silent);
    const double silentWall = Seconds(Clock::now() - start);
    // The second run must find no COM5, so that it measures starting and ending alone.
    LinkCom5(wine, "");
    close(master);
    const auto again = Clock::now();
    (void)RunUnderWine(wine, exe, "COM5", &missing);
    const double missingWall = Seconds(Clock::now() - again);
    // What both runs share cancels out: 0.30 less 0.25 CPU seconds over 3.0 less 2.0 seconds of
    // wall time gives 0.05. The floor of 0.5 keeps the divisor from nearing zero or turning
    // negative when the two wall times are close.
    shares.push_back((silent - missing) / std::max(0.5, silentWall - missingWall));
  }
  return Summarise(shares).median;
}

}  // namespace bench
