// Benchmark of the station: 1, 2, 4, 8 and 16 paced simulated receivers
// updated at once by one varnok-flash (one --port each), against one
// receiver updated alone in the same run. Reports the wall time of N over the
// time of one, each receiver's host time a command (so that children that
// starve one another show even where the line hides it in the wall time),
// and the processor time and memory each receiver's run took.
// Prints a markdown table; the exit status says only whether every update
// succeeded.
#include <fcntl.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/captured_run.h"
#include "bench/figures.h"
#include "firmware/firmware_image.h"
#include "sim/sim_receiver.h"

// Passed to posix_spawn as it stands, so the XDG_STATE_HOME that main sets beforehand reaches the
// varnok-flash it starts.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLineBaud = 115200;

struct Settings {
  std::vector<int> counts = {1, 2, 4, 8, 16};
  int baud = kLineBaud;
  int eraseMicros = 10'000;  // modelled erase of one 1 KB block
  int writeMicros = 1'000;   // modelled write of one 128-byte chunk
  int runs = 3;              // each count this many times, in turns
  bool burst = false;        // each frame handed over whole once its wire time is over
  bool smoke = false;
  std::string flash = VARNOK_FLASH_PROGRAM;  // the varnok-flash to time
};

struct Run {
  int receivers = 0;
  int status = -1;
  bool allHold = false;  // every receiver holds the image and was reset
  double wall = 0;
  double cpu = 0;          // the command's processor time, its children's included
  double unitCpu = 0;      // of which the receivers' runs, summed
  long maxUnitRssKib = 0;  // the largest resident size of one receiver's run
  // Each receiver's host time a command: its gaps from the last byte of a
  // reply to the first byte of the next command, their mean, in us.
  std::vector<double> hostMicros;
};

// Every value of `"name":` in `text`, in order.
std::vector<double> Values(const std::string& text, const std::string& name) {
  std::vector<double> values;
  const std::string key = "\"" + name + "\":";
  // The key includes the quotes and the colon, so a longer name that merely contains this one does
  // not match. strtod stops at the first character that cannot belong to a number:
  // {"cpu_seconds":0.12},{"cpu_seconds":0.20} gives 0.12 and 0.20. Text without the key gives an
  // empty list.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
    values.push_back(std::strtod(text.c_str() + at + key.size(), nullptr));
  return values;
}

Run UpdateAtOnce(const Settings& s, int receivers) {
  Run run;
  run.receivers = receivers;
  std::vector<std::unique_ptr<sim::SimReceiver>> sims;
  std::vector<std::string> args = {s.flash};
  for (int i = 0; i < receivers; ++i) {
    sim::SimOptions o;
    o.baud = s.smoke ? 0 : s.baud;
    o.eraseMicros = s.smoke ? 0 : s.eraseMicros;
    o.writeMicros = s.smoke ? 0 : s.writeMicros;
    o.burst = s.burst && !s.smoke;
    sims.push_back(std::make_unique<sim::SimReceiver>(o));
    if (!sims.back()->Start()) {
      std::fprintf(stderr, "station_bench: cannot start a simulated receiver\n");
      return run;
    }
    args.push_back("--port");
    args.push_back(sims.back()->DevicePath());
  }
  args.push_back("--json");
  const bench::CapturedRun captured = bench::RunCapturing(args, false, "station_bench");
  if (!captured.started) return run;
  const std::string& text = captured.out;
  const rusage& used = captured.used;
  run.wall = captured.seconds;
  run.status = captured.status;
  run.cpu = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
            static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  if (receivers == 1)
    run.unitCpu = run.cpu;
  else
    for (const double v : Values(text, "cpu_seconds")) run.unitCpu += v;
  // Each run's own, from its result line: wait4's is at least this
  // benchmark's size (or the station's) when it started the run, since exec
  // keeps the larger of the old memory's mark and the new one's.
  for (const double v : Values(text, "max_rss_kib"))
    run.maxUnitRssKib = std::max(run.maxUnitRssKib, static_cast<long>(v));
  run.allHold = true;
  for (auto& receiver : sims) {
    const sim::SimStats stats = receiver->Stats();
    const bool reset = stats.resets == 1;  // the counts go with the line
    if (stats.hostGaps > 0)
      run.hostMicros.push_back(stats.hostGapSeconds / static_cast<double>(stats.hostGaps) * 1e6);
    receiver->Stop();
    run.allHold &= reset && receiver->HoldsImage({kFirmwareImage, kFirmwareImageSize});
  }
  return run;
}

const char kUsage[] =
    "usage: station_bench [options]\n"
    "Updates N paced simulated receivers at once with one varnok-flash and compares the\n"
    "wall time with that of one receiver alone, measured first in the same run.\n"
    "  --counts LIST       receivers at once, comma-separated (default 1,2,4,8,16)\n"
    "  --baud N            paced line rate (default 115200)\n"
    "  --erase-us N        modelled erase of one block (default 10000)\n"
    "  --write-us N        modelled write of one chunk (default 1000)\n"
    "  --runs N            times each count is run, in turns (default 3)\n"
    "  --burst             each frame handed over whole once its wire time is over, as a USB\n"
    "                      serial adapter does\n"
    "  --flash PROGRAM     the varnok-flash to time (default: this build's)\n"
    "  --smoke             two unpaced receivers; the exit status says whether both updated\n";

[[noreturn]] void Usage(const char* bad) {
  std::fprintf(stderr, "station_bench: bad argument '%s'\n%s", bad, kUsage);
  std::exit(64);
}

Settings Parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(argv[i]);
      return argv[++i];
    };
    const auto number = [&](const char* text) {
      char* end = nullptr;
      const long n = std::strtol(text, &end, 10);
      if (*end != '\0' || n < 0 || n > 100'000'000) Usage(text);
      return static_cast<int>(n);
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--counts") {
      s.counts.clear();
      std::string list = value();
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const int n = number(list.substr(start, comma - start).c_str());
        if (n < 1 || n > 64) Usage(list.c_str());
        s.counts.push_back(n);
        start = comma + 1;
      }
    } else if (arg == "--baud")
      s.baud = std::max(1, number(value()));
    else if (arg == "--erase-us")
      s.eraseMicros = number(value());
    else if (arg == "--write-us")
      s.writeMicros = number(value());
    else if (arg == "--runs")
      s.runs = std::max(1, number(value()));
    else if (arg == "--burst")
      s.burst = true;
    else if (arg == "--flash")
      s.flash = value();
    else if (arg == "--smoke")
      s.smoke = true;
    else
      Usage(argv[i]);
  }
  // The time of one is measured first, whatever else is asked.
  s.counts.erase(std::remove(s.counts.begin(), s.counts.end(), 1), s.counts.end());
  s.counts.insert(s.counts.begin(), 1);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = Parse(argc, argv);
  // Every run keeps a log; the benchmark's go to a folder of its own, so they
  // neither crowd out the user's run logs nor stay behind.
  std::string state = (std::filesystem::temp_directory_path() / "station-bench-XXXXXX").string();
  if (mkdtemp(state.data()) == nullptr) {
    std::fprintf(stderr, "station_bench: cannot make a folder for the run logs\n");
    return 1;
  }
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  struct RemoveAtEnd {
    std::string dir;
    ~RemoveAtEnd() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } removeAtEnd{state};
  if (s.smoke) {
    const Run run = UpdateAtOnce(s, 2);
    std::printf("station_bench --smoke: 2 unpaced receivers, status %d, %s, %.2f s\n", run.status,
                run.allHold ? "both updated" : "NOT both updated", run.wall);
    return run.status == 0 && run.allHold ? 0 : 1;
  }
  utsname host{};
  uname(&host);
  std::printf("# Station benchmark\n\n");
  std::printf("- Machine: %s %s, %u processors\n", host.sysname, host.machine,
              std::thread::hardware_concurrency());
  std::printf(
      "- Receivers: simulated, paced at %d baud (10 bits a byte both ways)%s, erase %.0f ms "
      "a block, write %.0f ms a chunk, each on a pseudo-terminal of its own\n",
      s.baud, s.burst ? ", each frame handed over whole once its wire time is over" : "", s.eraseMicros / 1e3,
      s.writeMicros / 1e3);
  std::printf(
      "- N = 1 is `varnok-flash --port DEVICE --json`, one run alone; N > 1 is "
      "`varnok-flash --port DEVICE ... --json`, one child run per receiver\n\n");
  char date[32] = "";
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf(
      "- Started %s, load average %s; %d runs of each N, in turns. Each run's N over one is "
      "taken against the time of one in the same turn.\n\n",
      date, bench::LoadAverage().c_str(), s.runs);
  std::fflush(stdout);
  bool ok = true;
  std::vector<std::vector<Run>> runs(s.counts.size());
  for (int turn = 0; turn < s.runs; ++turn)
    for (std::size_t c = 0; c < s.counts.size(); ++c) {
      runs[c].push_back(UpdateAtOnce(s, s.counts[c]));
      const Run& run = runs[c].back();
      ok &= run.status == 0 && run.allHold;
      std::fprintf(stderr, "station_bench: turn %d: N = %d: %.2f s, status %d\n", turn + 1, s.counts[c], run.wall,
                   run.status);
    }
  std::printf(
      "| N | all updated, every run | wall time, median | its spread | N over one, median | its spread "
      "| host us a command, median receiver | slowest receiver | processor time a receiver "
      "| supervisor's processor time | largest memory of a run |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  double ratio8 = 0, worst8 = 0;
  for (std::size_t c = 0; c < s.counts.size(); ++c) {
    const int n = s.counts[c];
    std::vector<double> wall, over, unitCpu, supervisor, rss, host, slowest;
    bool all = true;
    for (std::size_t r = 0; r < runs[c].size(); ++r) {
      const Run& run = runs[c][r];
      all &= run.status == 0 && run.allHold;
      wall.push_back(run.wall);
      over.push_back(runs[0][r].wall > 0 ? run.wall / runs[0][r].wall : 0.0);
      unitCpu.push_back(run.unitCpu / n);
      supervisor.push_back(std::max(0.0, run.cpu - run.unitCpu));
      rss.push_back(static_cast<double>(run.maxUnitRssKib) / 1024.0);
      if (run.hostMicros.empty()) continue;
      host.push_back(bench::Summarise(run.hostMicros).median);
      slowest.push_back(bench::Summarise(run.hostMicros).max);
    }
    const bench::Spread w = bench::Summarise(wall), o = bench::Summarise(over);
    if (n == 8) {
      ratio8 = o.median;
      worst8 = o.max;
    }
    char supervisorText[32] = "-";
    if (n > 1) std::snprintf(supervisorText, sizeof supervisorText, "%.3f s", bench::Summarise(supervisor).median);
    std::printf(
        "| %d | %s | %.2f s | %.2f - %.2f s | %.3f | %.3f - %.3f | %.0f | %.0f | %.3f s | %s | %.1f MiB |\n", n,
        all ? "yes" : "NO", w.median, w.min, w.max, o.median, o.min, o.max, bench::Summarise(host).median,
        bench::Summarise(slowest).max, bench::Summarise(unitCpu).median, supervisorText,
        bench::Summarise(rss).max);
  }
  std::printf("\nLoad average at the end: %s.\n", bench::LoadAverage().c_str());
  if (ratio8 > 0)
    std::printf(
        "\n- N = 8: %.3f times the time of one, median (worst run %.3f): target within 1.05 in every run, "
        "%s\n",
        ratio8, worst8, worst8 <= 1.05 ? "met" : "missed");
  else
    std::printf("\nTarget: N = 8 within 1.05 times the time of one (N = 8 not run).\n");
  std::fflush(stdout);
  return ok ? 0 : 1;
}
