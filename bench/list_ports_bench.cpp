// The port list's benchmark: `varnok-flash --list-ports` with 1, 8 and 60
// devices (pseudo-terminals, through a port table of the benchmark's own),
// against `varnok-flash --version` from the same program as the baseline,
// timed in turns, each a process of its own from start to exit.
//   list_ports_bench [--counts 1,8,60] [--runs 15] [--smoke]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "bench/captured_run.h"
#include "figures.h"

extern char** environ;

namespace {

using bench::Clock;

// Parse keeps `counts` non-empty with each value from 1 to 60, and `runs` at 1 or more; main
// relies on this when it takes the first table and the first timing.
struct Settings {
  std::vector<int> counts = {1, 8, 60};
  int runs = 15;
  bool smoke = false;
};

// A pseudo-terminal whose slave is one device of the table; the master is
// held, so the slave stays there for the whole benchmark.
struct Device {
  int master = -1;
  std::string path;
};

bool MakeDevice(Device& device) {
  // Close-on-exec keeps the masters out of the programs being timed. The slave has to be granted
  // and unlocked before another process can open it.
  device.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (device.master < 0 || grantpt(device.master) != 0 || unlockpt(device.master) != 0) return false;
  const char* name = ptsname(device.master);
  if (name == nullptr) return false;
  // Copied at once, because ptsname may reuse its buffer on the next call.
  device.path = name;
  return true;
}

struct Timed {
  bool ok = false;
  double seconds = 0;
  std::string out;
};

// Runs the host with `table` and `args`, its standard output read here.
Timed Run(const std::string& table, const char* arg) {
  const bench::CapturedRun captured = bench::RunCapturing({LIST_PORTS_HOST, table, arg}, true, "list_ports_bench");
  Timed run;
  // The time and output are filled in even when this is false, so the caller has to check it.
  run.ok = captured.started && captured.status == 0;
  run.seconds = captured.seconds;
  run.out = captured.out;
  return run;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  // The search resumes one character after each match's start, so overlapping matches count too.
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at) ++found;
  return found;
}

// A null `bad` means help was asked for: the text goes to standard output with status 0. Otherwise
// it goes to standard error with status 64.
[[noreturn]] void Usage(const char* bad) {
  if (bad != nullptr) std::fprintf(stderr, "list_ports_bench: unknown or incomplete argument %s\n", bad);
  std::fputs(
      "usage: list_ports_bench [options]\n"
      "  --counts LIST   devices in the table, comma-separated (default 1,8,60; at most 60)\n"
      "  --runs N        times each command is run, in turns (default 15)\n"
      "  --smoke         one turn with 8 devices; the exit status says whether every one opened\n",
      bad != nullptr ? stderr : stdout);
  std::exit(bad != nullptr ? 64 : 0);
}

Settings Parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(argv[i]);
      // Moves the loop's own index on, so the value isn't parsed as an option, and a later
      // Usage(argv[i]) names the value.
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      Usage(nullptr);
    } else if (arg == "--counts") {
      s.counts.clear();
      const std::string list = value();
      // For "8,60" the first pass reads 8 and moves to position 2; the second finds no comma,
      // takes the rest and ends. An empty item, as in "1,,8", reads as 0 and is rejected.
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = list.find(',', at);
        const int n = std::atoi(list.substr(at, comma - at).c_str());
        if (n < 1 || n > 60) Usage(argv[i]);
        s.counts.push_back(n);
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
      // Reached with an empty list argument, for which the loop never runs.
      if (s.counts.empty()) Usage(argv[i]);
    } else if (arg == "--runs") {
      // Text that is not a number reads as 0 and is raised to 1, so there is at least one timing
      // to summarise.
      s.runs = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--smoke") {
      s.smoke = true;
      // Options apply in order, so a later --counts or --runs replaces these values.
      s.counts = {8};
      s.runs = 1;
    } else {
      Usage(argv[i]);
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = Parse(argc, argv);
  int most = 0;
  // The tables share one pool as large as the largest count: the default 1, 8 and 60 need 60
  // devices, not 69.
  for (const int n : s.counts) most = std::max(most, n);
  std::vector<Device> devices(static_cast<std::size_t>(most));
  for (Device& device : devices) {
    if (!MakeDevice(device)) {
      std::fprintf(stderr, "list_ports_bench: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
      return 1;
    }
  }
  // A writable array, since mkdtemp replaces the X's in place.
  char directory[] = "/tmp/list-ports-bench-XXXXXX";
  if (mkdtemp(directory) == nullptr) return 1;
  // One table for each count: its first n devices.
  std::vector<std::string> tables;
  for (const int n : s.counts) {
    tables.push_back(std::string(directory) + "/table-" + std::to_string(n));
    // The stream closes at the end of each pass, so the table is fully written before a child
    // reads it. A count given twice rewrites the same file with the same lines.
    std::ofstream table(tables.back());
    for (int i = 0; i < n; ++i) table << devices[static_cast<std::size_t>(i)].path << "\n";
  }

  // Each turn runs every command once, the baseline first.
  std::vector<double> version;
  // Indexed like s.counts and `tables`: entry c of each belongs to the same count.
  std::vector<std::vector<double>> lists(s.counts.size());
  bool allOpened = true;
  for (int turn = 0; turn < s.runs; ++turn) {
    const Timed base = Run(tables.front(), "--version");
    allOpened &= base.ok;
    version.push_back(base.seconds);
    for (std::size_t c = 0; c < s.counts.size(); ++c) {
      const Timed list = Run(tables[c], "--list-ports");
      const std::size_t opened = Count(list.out, " can be opened\n");
      // A zero exit status is not enough: the number of matching lines must equal the number of
      // devices in the table.
      if (!list.ok || opened != static_cast<std::size_t>(s.counts[c])) {
        std::fprintf(stderr, "list_ports_bench: %d devices, %zu can be opened:\n%s", s.counts[c], opened,
                     list.out.c_str());
        allOpened = false;
      }
      // A failed run's time is kept as well; `allOpened` carries the failure to the report and the
      // exit status.
      lists[c].push_back(list.seconds);
    }
  }
  // The tables go first, because rmdir removes only an empty directory. The masters are closed
  // after the last run, as the slaves depend on them.
  for (const std::string& table : tables) unlink(table.c_str());
  rmdir(directory);
  for (Device& device : devices) close(device.master);

  if (s.smoke) {
    std::printf("list_ports_bench --smoke: %d devices, %s, %.3f s\n", s.counts.front(),
                allOpened ? "every one can be opened" : "NOT every one opened", lists.front().front());
    return allOpened ? 0 : 1;
  }
  const std::time_t now = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("# The port list against --version\n\n");
  std::printf("- ended %s, load average %s at the end; %d runs of each, in turns\n", date,
              bench::LoadAverage().c_str(), s.runs);
  std::printf(
      "- each run is one process from start to exit: `varnok-flash --list-ports` (or `--version`) "
      "with a port table of N pseudo-terminals, every one free\n\n");
  std::printf("| command | devices | median | spread (min-max) | over --version (median) |\n");
  std::printf("|---|---|---|---|---|\n");
  const bench::Spread base = bench::Summarise(version);
  std::printf("| `--version` | - | %.1f ms | %.1f-%.1f ms | - |\n", base.median * 1e3, base.min * 1e3,
              base.max * 1e3);
  for (std::size_t c = 0; c < s.counts.size(); ++c) {
    const bench::Spread list = bench::Summarise(lists[c]);
    // The last column subtracts one median from the other, not turn by turn: medians of 12.0 ms
    // and 9.5 ms give 2.5 ms.
    std::printf("| `--list-ports` | %d | %.1f ms | %.1f-%.1f ms | %.1f ms |\n", s.counts[c], list.median * 1e3,
                list.min * 1e3, list.max * 1e3, (list.median - base.median) * 1e3);
  }
  if (!allOpened)
    std::printf("\nNot every run listed every device as one that can be opened (see standard error).\n");
  // The table is printed either way, so a script has to look at the status to notice a failed run.
  return allOpened ? 0 : 1;
}
