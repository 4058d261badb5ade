// varnok-campaign: runs many seeds of the fault campaign, each in its own
// process (one updater per process, as in the program), several at a time,
// and prints the table; or runs one seed and shows its whole log.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "campaign/campaign.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: varnok-campaign [options]\n"
    "Runs whole updates against a simulated receiver that misbehaves as each seed\n"
    "draws it, and prints runs, successes, clean failures, false successes, hangs.\n"
    "  --seeds N          run N seeds (default 100)\n"
    "  --first S          starting at seed S (default 1)\n"
    "  --jobs J           J runs at a time (default: the number of processors)\n"
    "  --timeout-ms T     attempt time-out of every command (default 30)\n"
    "  --capture FILE     GDL 90 capture that some seeds replay as traffic\n"
    "  --seed S           run only seed S here and print its schedule and whole log\n"
    "Exits 1 if any run breaks the updater's promise.\n";

// Exits with 64, so a mistyped option can't be taken for a broken promise (1) or a failed system
// call (2). Being noreturn, it lets the value lambda in main call it without returning anything
// after it.
[[noreturn]] void Usage(const char* bad) {
  std::fprintf(stderr, "varnok-campaign: bad argument '%s'\n%s", bad, kUsage);
  std::exit(64);
}

// The parent's record of one forked run. pipe is the read end, owned here until the main loop
// closes it; output grows read by read until end of file; started is what the guard measures from.
struct Child {
  uint32_t seed;
  pid_t pid;
  int pipe;
  std::string output;
  Clock::time_point started;
};

// One run's verdict, kept after its process is gone. seconds stays 0 when the child left no
// report, as after a hang or a crash.
struct Finished {
  uint32_t seed;
  campaign::Outcome outcome;
  double seconds;
  std::string detail;
};

// The child's report: "<outcome> <seconds> <detail>".
void RunChild(uint32_t seed, const campaign::Settings& settings, int out) {
  // A hang ends the process inside this call with kHangExitCode, so nothing below runs and the
  // parent has only the exit status to go by.
  const campaign::RunResult r = campaign::RunSeed(seed, settings);
  std::string line =
      std::to_string(static_cast<int>(r.outcome)) + " " + std::to_string(r.seconds) + " " + r.detail;
  // The detail may quote the end of a log with its line breaks; flattened, it stays on one line of
  // the parent's list.
  std::replace(line.begin(), line.end(), '\n', ' ');
  const char* p = line.data();
  std::size_t left = line.size();
  // write may take only part of the line, so the rest is offered again until all of it is out.
  while (left > 0) {
    const ssize_t done = write(out, p, left);
    if (done <= 0) break;
    p += done;
    left -= static_cast<std::size_t>(done);
  }
  // _exit flushes no stdio buffers, hence the explicit flush; it also skips the exit handlers and
  // static destructors copied from the parent.
  std::fflush(nullptr);
  _exit(0);
}

// Turns exit status and report into a verdict. killed is tested first because the guard's SIGKILL
// would otherwise count as a crash. A child that exits with 0 but wrote nothing falls through to
// the last branch and is a bad ending.
Finished Collect(const Child& child, int status, bool killed) {
  Finished f{child.seed, campaign::Outcome::kHang, 0, ""};
  if (killed) {
    f.detail = "killed by the campaign's own guard";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == campaign::kHangExitCode) {
    f.detail = "outlived its bound (the run's log went to standard error)";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !child.output.empty()) {
    int outcome = 0;
    int used = 0;
    // %n is not counted in sscanf's result, so two means both numbers were read. For "1 2.500000
    // cable pulled" used becomes 11 and the detail is "cable pulled"; with an empty detail used
    // equals the length and substr gives an empty string.
    if (std::sscanf(child.output.c_str(), "%d %lf %n", &outcome, &f.seconds, &used) >= 2) {
      f.outcome = static_cast<campaign::Outcome>(outcome);
      f.detail = child.output.substr(static_cast<std::size_t>(used));
    }
  } else {
    f.outcome = campaign::Outcome::kBadEnding;
    f.detail = WIFSIGNALED(status) ? "crashed with signal " + std::to_string(WTERMSIG(status))
                                   : "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return f;
}

// Runs without a fork, so a hang ends this very process with kHangExitCode. The schedule is drawn
// here only to be printed; RunSeed draws the same one again from the seed.
int RunOne(uint32_t seed, const campaign::Settings& settings) {
  std::printf("%s\n", campaign::Describe(campaign::DrawSchedule(seed, settings)).c_str());
  const campaign::RunResult r = campaign::RunSeed(seed, settings);
  std::fwrite(r.log.data(), 1, r.log.size(), stdout);
  std::printf("\n%s in %.2f s (bound %.1f s, %llu commands) %s\n", campaign::OutcomeName(r.outcome), r.seconds,
              r.boundSeconds, static_cast<unsigned long long>(r.commands), r.detail.c_str());
  return r.outcome == campaign::Outcome::kSuccess || r.outcome == campaign::Outcome::kCleanFailure ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t first = 1;
  long seeds = 100;
  long jobs = sysconf(_SC_NPROCESSORS_ONLN);
  long single = -1;
  campaign::Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the option and moves i past it, so the loop doesn't read it as an
    // option; an option at the very end goes to Usage.
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(argv[i]);
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--seeds")
      seeds = std::strtol(value(), nullptr, 10);
    else if (arg == "--first")
      first = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
    else if (arg == "--jobs")
      jobs = std::strtol(value(), nullptr, 10);
    else if (arg == "--timeout-ms")
      settings.attemptTimeout = std::chrono::milliseconds(std::strtol(value(), nullptr, 10));
    else if (arg == "--capture")
      settings.captureFile = value();
    else if (arg == "--seed")
      single = std::strtol(value(), nullptr, 10);
    else
      Usage(argv[i]);
  }
  // strtol gives 0 for text without digits, so "--jobs x" is refused here, as is the -1 sysconf
  // returns when it can't tell the number of processors.
  if (seeds < 1 || jobs < 1 || settings.attemptTimeout.count() < 1) Usage("a count below 1");
  if (single >= 0) return RunOne(static_cast<uint32_t>(single), settings);

  // Beyond every bound a run's own watchdog applies: only a watchdog that is
  // itself stuck lets a child reach it.
  const auto guard =
      std::chrono::duration<double>(campaign::BoundSeconds(campaign::MaxSends(), 2, settings.attemptTimeout));
  // Inherited by the children: writing to a pipe nobody reads then fails in write instead of
  // killing the child.
  signal(SIGPIPE, SIG_IGN);
  // Anything still buffered at fork would be copied into each child and printed again by its own
  // flush.
  std::fflush(nullptr);
  const Clock::time_point campaignStart = Clock::now();
  std::vector<Child> running;
  std::vector<Finished> finished;
  uint32_t next = first;
  // Unsigned arithmetic wraps, which is why the loops test next != end and not less-than: --first
  // 4294967295 --seeds 3 gives end 2 and runs seeds 4294967295, 0 and 1.
  const uint32_t end = first + static_cast<uint32_t>(seeds);
  while (next != end || !running.empty()) {
    while (next != end && static_cast<long>(running.size()) < jobs) {
      int fds[2];
      if (pipe(fds) != 0) {
        std::perror("varnok-campaign: pipe");
        return 2;
      }
      const pid_t pid = fork();
      if (pid < 0) {
        std::perror("varnok-campaign: fork");
        return 2;
      }
      if (pid == 0) {
        close(fds[0]);
        // Doesn't return, so the child never reaches the parent's bookkeeping below.
        RunChild(next, settings, fds[1]);
      }
      // End of file arrives only once every write end is closed. Closing the parent's copy before
      // the next fork also keeps later children from inheriting it.
      close(fds[1]);
      running.push_back({next, pid, fds[0], "", Clock::now()});
      ++next;
    }
    // Rebuilt each turn so that watch[i] belongs to running[i].
    std::vector<pollfd> watch;
    for (const Child& c : running) watch.push_back({c.pipe, POLLIN, 0});
    // The 100 ms limit brings the loop round to the guard check even when no child writes or
    // exits.
    if (poll(watch.data(), watch.size(), 100) < 0 && errno != EINTR) {
      std::perror("varnok-campaign: poll");
      return 2;
    }
    // Backwards, because erasing entry i shifts only entries already visited and leaves the lower
    // ones matched with watch.
    for (std::size_t i = running.size(); i-- > 0;) {
      Child& c = running[i];
      bool ended = false;
      if (watch[i].revents & (POLLIN | POLLHUP)) {
        char buffer[4096];
        const ssize_t got = read(c.pipe, buffer, sizeof buffer);
        if (got > 0) c.output.append(buffer, static_cast<std::size_t>(got));
        // Only a read of 0 bytes ends a run; a report that has just arrived is kept, and the end
        // of file is seen on a later turn.
        ended = got == 0;
      }
      const bool overdue = Clock::now() - c.started > guard;
      if (!ended && !overdue) continue;
      // Must come before waitpid, which would otherwise block on the stuck child. The pid can't
      // have passed to another process, since the child has not been waited for yet.
      if (overdue) kill(c.pid, SIGKILL);
      int status = 0;
      waitpid(c.pid, &status, 0);
      close(c.pipe);
      // A run that ended in the same turn it became overdue is judged by its exit status, not as
      // killed. c refers into running, so this has to precede the erase.
      finished.push_back(Collect(c, status, overdue && !ended));
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - campaignStart).count();

  std::sort(finished.begin(), finished.end(),
            [](const Finished& a, const Finished& b) { return a.seed < b.seed; });
  std::map<campaign::Outcome, long> counts;
  const Finished* slowest = nullptr;
  for (const Finished& f : finished) {
    ++counts[f.outcome];
    // The pointer stays valid because finished no longer changes. On a tie the lower seed is kept.
    if (slowest == nullptr || f.seconds > slowest->seconds) slowest = &f;
  }
  // What has no column of its own: missed successes, bad endings, leftovers and failed replugs.
  // Indexing the map adds a zero for an outcome that didn't occur.
  const long others = static_cast<long>(finished.size()) - counts[campaign::Outcome::kSuccess] -
                      counts[campaign::Outcome::kCleanFailure] - counts[campaign::Outcome::kFalseSuccess] -
                      counts[campaign::Outcome::kHang];
  std::printf("seeds %u to %u, attempt time-out %lld ms, %ld at a time, %.0f s in all\n\n", first, end - 1,
              static_cast<long long>(settings.attemptTimeout.count()), jobs, wall);
  std::printf("| runs | successes | clean failures | false successes | hangs | other faults | slowest run |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---|\n");
  std::printf("| %zu | %ld | %ld | %ld | %ld | %ld | seed %u, %.1f s |\n", finished.size(),
              counts[campaign::Outcome::kSuccess], counts[campaign::Outcome::kCleanFailure],
              counts[campaign::Outcome::kFalseSuccess], counts[campaign::Outcome::kHang], others,
              slowest != nullptr ? slowest->seed : 0, slowest != nullptr ? slowest->seconds : 0.0);
  std::map<std::string, long> causes;
  for (const Finished& f : finished)
    if (f.outcome == campaign::Outcome::kCleanFailure) ++causes[f.detail];
  if (!causes.empty()) std::printf("\nclean failures:");
  const char* separator = " ";
  for (const auto& [cause, count] : causes) {
    std::printf("%s%s %ld", separator, cause.c_str(), count);
    separator = ", ";
  }
  if (!causes.empty()) std::printf("\n");
  bool broken = false;
  for (const Finished& f : finished) {
    if (f.outcome == campaign::Outcome::kSuccess || f.outcome == campaign::Outcome::kCleanFailure) continue;
    if (!broken) std::printf("\n");
    broken = true;
    // Drawn delays scale with the attempt time-out, so a seed repeats its schedule only with the
    // same value; the option is left out when it is the default.
    const std::string timeout = settings.attemptTimeout == campaign::Settings{}.attemptTimeout
                                    ? ""
                                    : " --timeout-ms " + std::to_string(settings.attemptTimeout.count());
    std::printf("seed %u: %s: %s (again: scripts/campaign --seed %u%s)\n", f.seed,
                campaign::OutcomeName(f.outcome), f.detail.c_str(), f.seed, timeout.c_str());
  }
  return broken ? 1 : 0;
}
