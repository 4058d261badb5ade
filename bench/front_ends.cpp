// The front ends timed by the simulated receiver: every program runs as a
// user runs it, in a process of its own (child_programs.h), on the
// receiver's pseudo-terminal; the receiver times each gap from the last byte
// of a reply to the first byte of the next command. The ideal host, in this
// process, is the floor of those gaps: one thread that writes the recorded
// commands of a whole update and blocks in read until each reply is
// complete, with no log.
#include "bench/front_ends.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "bench/line_floor.h"
#include "firmware/firmware_image.h"
#include "link/frame_codec.h"
#include "protocol/messages.h"
#include "update/firmware_update.h"

namespace bench {

namespace {

const std::span<const uint8_t> kImage{kFirmwareImage, kFirmwareImageSize};

// --- The ideal host -----------------------------------------------------------

// True once the bytes read so far close a command reply frame (read-chunk
// reply or command reply); the receiver's own traffic is passed over.
class ReplyWatch {
 public:
  bool Take(uint8_t byte) {
    if (byte == kFlagByte) {
      const bool reply = length_ >= 2 && first_[0] == kVendorMessageId &&
                         (first_[1] == kSubReadChunkReply || first_[1] == kSubCommandReply);
      length_ = 0;
      escaped_ = false;
      return reply;
    }
    if (byte == kControlEscape) {
      escaped_ = true;
      return false;
    }
    if (escaped_) byte ^= kEscapeXor;
    escaped_ = false;
    if (length_ < 2) first_[length_] = byte;
    ++length_;
    return false;
  }

 private:
  uint8_t first_[2] = {};
  std::size_t length_ = 0;
  bool escaped_ = false;
};

}  // namespace

// The ideal host's thread runs as the updater's reader does: at the lowest
// real-time priority where the system allows it, which wakes it ahead of
// the machine's other work. Put back as it was when the host ends.
class ReaderPriority {
 public:
  ReaderPriority() {
    raised_ = pthread_getschedparam(pthread_self(), &policy_, &param_) == 0;
    sched_param fifo{};
    fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
    raised_ = raised_ && pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
  }
  ~ReaderPriority() {
    if (raised_) (void)pthread_setschedparam(pthread_self(), policy_, &param_);
  }
  ReaderPriority(const ReaderPriority&) = delete;
  ReaderPriority& operator=(const ReaderPriority&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  bool raised_ = false;
};

bool IdealHost(const std::string& device, const std::vector<std::vector<uint8_t>>& commands, bool listen) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const ReaderPriority priority;
  termios tio{};
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &tio);
  tcflush(fd, TCIFLUSH);
  ReplyWatch watch;
  uint8_t chunk[256];
  bool ok = true;
  // The one wait a host cannot leave out: a frame from the receiver before
  // the first command (any whole frame; its check sequence is not looked at).
  for (std::size_t run = 0, i = 0, got = 0; listen;) {
    if (i == got) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        close(fd);
        return false;
      }
      got = static_cast<std::size_t>(n);
      i = 0;
    }
    const uint8_t b = chunk[i++];
    if (b == kFlagByte && run >= 3) listen = false;
    run = b == kFlagByte ? 0 : run + 1;
  }
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const std::vector<uint8_t>& frame = commands[c];
    // The update's own waits before the confirm and the reset (the last two
    // commands) are the protocol's, not a host's reaction time: kept here too.
    if (c + 2 == commands.size()) std::this_thread::sleep_for(kQuietBeforeConfirm);
    if (c + 1 == commands.size()) std::this_thread::sleep_for(kConfirmSettle);
    if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      ok = false;
      break;
    }
    bool replied = false;
    while (!replied) {
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) {
        ok = false;
        break;
      }
      for (ssize_t i = 0; i < got; ++i) replied = watch.Take(chunk[i]) || replied;
    }
    if (!ok) break;
  }
  close(fd);
  return ok;
}

namespace {

// --- The table -------------------------------------------------------------------

struct FrontEnd {
  std::string name;
  // Runs one update against the receiver on `device`; false if it failed.
  std::function<bool(const std::string& device, std::string& tail)> run;
  std::vector<double> gapMicros{};     // each run's mean gap
  std::vector<double> medianMicros{};  // each run's median gap
  std::vector<double> commands{};
  // For each run, the ideal host's runs just before and just after it, their
  // mean gap and their median gap averaged; empty where the ideal host did
  // not run beside it (the Wine builds, held against varnok-flash).
  std::vector<double> idealGapMicros{};
  std::vector<double> idealMedianMicros{};
};

// Each run's excess over the ideal host, taken against the ideal host's runs
// beside it, or against the median of all its runs where none ran beside it.
std::vector<double> ExcessOverIdeal(const FrontEnd& end, const FrontEnd& ideal, bool typical) {
  const std::vector<double>& own = typical ? end.medianMicros : end.gapMicros;
  const std::vector<double>& beside = typical ? end.idealMedianMicros : end.idealGapMicros;
  const double overall = Summarise(typical ? ideal.medianMicros : ideal.gapMicros).median;
  std::vector<double> excess;
  for (std::size_t run = 0; run < own.size(); ++run)
    excess.push_back(own[run] - (run < beside.size() ? beside[run] : overall));
  return excess;
}

}  // namespace

bool PrintFrontEnds(const sim::SimOptions& paced, const std::vector<FrontEndPrograms>& builds,
                    const WineRuns& wine, int runs) {
  const std::vector<std::vector<uint8_t>> commands = CleanRunCommandFrames(kImage);
  const std::string xvfbRun = Find("xvfb-run");
  std::vector<FrontEnd> ends;
  ends.push_back(
      {"ideal host (one thread, blocking read, recorded commands, no log)",
       [&commands](const std::string& device, std::string&) { return IdealHost(device, commands, false); }});
  const std::vector<std::string> standIn = {"VARNOK_ALLOW_STANDIN=1"};
  std::size_t ownEnds = 0;  // one past the first build's rows
  for (const FrontEndPrograms& build : builds) {
    if (ownEnds == 0 && &build != &builds.front()) ownEnds = ends.size();
    const std::string of = build.label.empty() ? "" : " (" + build.label + ")";
    const std::string flash = build.flash, window = build.window;
    ends.push_back(
        {"`varnok-flash`, log into a pipe" + of, [flash, standIn](const std::string& device, std::string& tail) {
           const ChildRun r = RunProgram({flash, "--port", device}, standIn, Output::kPipe);
           tail = r.tail;
           return r.ok;
         }});
    ends.push_back({"`varnok-flash` in a terminal, with its progress bar" + of,
                    [flash](const std::string& device, std::string& tail) {
                      const ChildRun r = RunProgram({flash, "--port", device},
                                                    {"VARNOK_ALLOW_STANDIN=1", "TERM=xterm"}, Output::kTerminal);
                      tail = r.tail;
                      return r.ok;
                    }});
    // As the station starts each of its children: the result as JSON into a
    // pipe that the supervisor reads.
    ends.push_back({"a station's child (`varnok-flash --json`, into a pipe)" + of,
                    [flash, standIn](const std::string& device, std::string& tail) {
                      const ChildRun r = RunProgram({flash, "--port", device, "--json"}, standIn, Output::kPipe);
                      tail = r.tail;
                      return r.ok;
                    }});
    if (window.empty()) continue;
    if (!xvfbRun.empty())
      ends.push_back({"`varnok-updater` window under Xvfb" + of,
                      [window, xvfbRun](const std::string& device, std::string& tail) {
                        const ChildRun r =
                            RunProgram({xvfbRun, "-a", "-s", "-screen 0 1280x1024x24", window, device},
                                       {"VARNOK_ALLOW_STANDIN=1", "QT_QPA_PLATFORM=xcb"}, Output::kPipe);
                        tail = r.tail;
                        return r.ok;
                      }});
    ends.push_back({"`varnok-updater` window, offscreen platform" + of,
                    [window](const std::string& device, std::string& tail) {
                      const ChildRun r =
                          RunProgram({window, device}, {"VARNOK_ALLOW_STANDIN=1", "QT_QPA_PLATFORM=offscreen"},
                                     Output::kPipe);
                      tail = r.tail;
                      return r.ok;
                    }});
  }

  if (ownEnds == 0) ownEnds = ends.size();
  for (const FrontEndPrograms& build : wine.builds) {
    const std::string exe = build.flash;
    ends.push_back({"`varnok-flash.exe` under Wine, log into a pipe (" + build.label + ")",
                    [exe, &wine](const std::string& device, std::string& tail) {
                      if (!LinkCom5(wine, device)) return false;
                      const ChildRun r = RunUnderWine(wine, exe, "COM5", nullptr);
                      LinkCom5(wine, "");
                      tail = r.tail;
                      return r.ok;
                    }});
  }

  std::printf("\n## Front ends: the programs users run, against the paced receiver\n\n");
  std::printf(
      "%d baud%s, flash erase %.1f ms a block, write %.1f ms a chunk, the receiver's traffic twice a "
      "second; %zu commands an update. Each front end runs %d whole updates, in turns with the others, "
      "each against a fresh receiver, and the ideal host runs at the start of each turn and again after "
      "each native front end, which is held against its runs just before and after it; host time a "
      "command is the receiver's measure, from the last byte of a reply to the first byte of the next "
      "command.%s\n\n",
      paced.baud, paced.burst ? " (each frame handed over whole once its wire time is over)" : "",
      paced.eraseMicros / 1e3, paced.writeMicros / 1e3, commands.size(), runs,
      xvfbRun.empty() ? " (xvfb-run not found: no window under Xvfb.)" : "");
  std::fflush(stdout);
  // One update of `end` against a fresh receiver; false if it failed.
  const auto runOnce = [&paced](FrontEnd& end, int turn) {
    sim::SimOptions options = paced;
    options.traffic = true;
    options.trafficScale = 2;  // a frame inside the listening second, whatever the open flushed
    sim::SimReceiver receiver(options);
    if (!receiver.Start()) {
      std::fprintf(stderr, "update_bench: cannot open a pseudo-terminal\n");
      return false;
    }
    std::string tail;
    const bool ran = end.run(receiver.DevicePath(), tail);
    const sim::SimStats stats = receiver.Stats();
    const bool holds = receiver.HoldsImage(kImage);
    receiver.Stop();
    if (!ran || !holds) {
      std::fprintf(stderr, "update_bench: %s: the update did not succeed; the end of its output:\n%s\n",
                   end.name.c_str(), tail.c_str());
      return false;
    }
    end.gapMicros.push_back(stats.hostGaps ? stats.hostGapSeconds / static_cast<double>(stats.hostGaps) * 1e6 : 0);
    end.commands.push_back(static_cast<double>(stats.commands));
    end.medianMicros.push_back(
        Summarise(std::vector<double>(stats.hostGapList.begin(), stats.hostGapList.end())).median * 1e6);
    std::fprintf(stderr, "update_bench: front ends, turn %d: %s: %.0f us a command\n", turn + 1, end.name.c_str(),
                 end.gapMicros.back());
    return true;
  };
  // The ideal host runs before the first front end of a turn and again after
  // each native one, and each native run is held against the ideal host's
  // runs just before and after it: the machine's load drifts over the
  // minutes of a turn, and a front end timed a minute after the ideal host
  // would otherwise take the drift for its own. The Wine builds are held
  // against varnok-flash's run of the same turn.
  FrontEnd& ideal = ends.front();
  for (int i = 0; i < runs; ++i) {
    if (!runOnce(ideal, i)) return false;
    for (std::size_t k = 1; k < ends.size(); ++k) {
      if (!runOnce(ends[k], i)) return false;
      if (k >= ends.size() - wine.builds.size()) continue;
      if (!runOnce(ideal, i)) return false;
      const std::size_t after = ideal.gapMicros.size() - 1;
      ends[k].idealGapMicros.push_back((ideal.gapMicros[after - 1] + ideal.gapMicros[after]) / 2);
      ends[k].idealMedianMicros.push_back((ideal.medianMicros[after - 1] + ideal.medianMicros[after]) / 2);
    }
  }
  std::printf(
      "Load average at the end of the runs: %s. The microseconds move with the machine and its load; "
      "the ratio to the ideal host's, timed in the same turns, moves less.\n\n",
      LoadAverage().c_str());
  // Each row against the ideal host: the median of its runs' excesses, each
  // run against the ideal host's runs beside it.
  const auto overIdeal = [&ideal](const FrontEnd& end, bool typical) {
    return Summarise(ExcessOverIdeal(end, ideal, typical)).median;
  };
  const auto timesIdeal = [&ideal](const FrontEnd& end) {
    const std::vector<double> excess = ExcessOverIdeal(end, ideal, false);
    std::vector<double> times;
    for (std::size_t run = 0; run < excess.size(); ++run)
      if (end.gapMicros[run] - excess[run] > 0)
        times.push_back(end.gapMicros[run] / (end.gapMicros[run] - excess[run]));
    return Summarise(times).median;
  };
  std::printf(
      "| front end | host us a command | runs' spread (min - max) | over the ideal host | "
      "times the ideal host's | typical command (median gap) us | its excess | host s an update |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const FrontEnd& end : ends) {
    const Spread g = Summarise(end.gapMicros);
    const Spread m = Summarise(end.medianMicros);
    const Spread c = Summarise(end.commands);
    const bool first = &end == &ideal;
    char over[16] = "-", times[16] = "-", typical[16] = "-";
    if (!first) {
      std::snprintf(over, sizeof over, "%.0f", overIdeal(end, false));
      std::snprintf(times, sizeof times, "%.2f", timesIdeal(end));
      std::snprintf(typical, sizeof typical, "%.0f", overIdeal(end, true));
    }
    std::printf("| %s | %.0f | %.0f - %.0f | %s | %s | %.0f | %s | %.3f |\n", end.name.c_str(), g.median, g.min,
                g.max, over, times, m.median, typical, g.median * c.median * 1e-6);
  }
  // Targets: the first build's front ends within 50 us a command of the
  // ideal host; under Wine, within 500 us of that build's varnok-flash into a
  // pipe, and under 2 % of a core at rest.
  std::printf("\n");
  const std::size_t firstBuildEnds = ends.size() - wine.builds.size();
  // Each run's excess is taken against the ideal host's runs beside it, or
  // for Wine against varnok-flash's run in the same turn, so a spell that the
  // machine slowed counts against both alike; the target holds only when it
  // holds in every run.
  const auto verdict = [&ends, &ideal](std::size_t i, std::size_t against, double target) {
    std::vector<double> excess;
    if (against == 0)
      excess = ExcessOverIdeal(ends[i], ideal, false);
    else
      for (std::size_t run = 0; run < ends[i].gapMicros.size(); ++run)
        excess.push_back(ends[i].gapMicros[run] - ends[against].gapMicros[run]);
    const Spread e = Summarise(excess);
    const auto missed = std::count_if(excess.begin(), excess.end(), [target](double x) { return x > target; });
    std::printf(
        "- %s: %.0f us a command over %s, median of the runs (each run against %s: %.0f to %.0f): target "
        "within %.0f us in every run, %s",
        ends[i].name.c_str(),
        against == 0 ? e.median : Summarise(ends[i].gapMicros).median - Summarise(ends[against].gapMicros).median,
        against == 0 ? "the ideal host" : ends[against].name.c_str(),
        against == 0 ? "the ideal host's runs just before and after it" : "the same turn's", e.min, e.max, target,
        missed == 0 ? "met" : "missed");
    if (missed > 0) std::printf(" (over it in %ld of %zu runs)", static_cast<long>(missed), excess.size());
    std::printf("\n");
  };
  for (std::size_t i = 1; i < ends.size(); ++i) {
    if (i < ownEnds)
      verdict(i, 0, 50);
    else if (i >= firstBuildEnds)
      verdict(i, 1, 500);
  }
  // The measure's own spread: the ideal host held, as a front end is,
  // against its runs just before and after (two runs away, a front end
  // between). What a front end's runs scatter by beyond this is its own.
  std::vector<double> selfExcess;
  for (std::size_t run = 1; run + 1 < ideal.gapMicros.size(); ++run)
    selfExcess.push_back(ideal.gapMicros[run] - (ideal.gapMicros[run - 1] + ideal.gapMicros[run + 1]) / 2);
  if (!selfExcess.empty()) {
    const Spread self = Summarise(selfExcess);
    std::printf(
        "- the measure itself: the ideal host's own runs, each against its runs before and after it: %.0f us a "
        "command, median of %zu runs (%.0f to %.0f)\n",
        self.median, selfExcess.size(), self.min, self.max);
  }
  if (!wine.builds.empty()) {
    std::printf("\n### Under Wine, at rest: the port open on a silent line\n\n");
    std::printf(
        "CPU of the program and the prefix's Wine server over a run that listens one second on a "
        "pseudo-terminal that never sends, less a run on a port that does not exist; median of %d pairs, "
        "as a share of one core over the extra wall time.\n\n",
        runs);
    std::printf("| build | share of a core |\n|---|---|\n");
    std::vector<double> rest;
    for (const FrontEndPrograms& build : wine.builds) {
      rest.push_back(WineRestShare(wine, build.flash, runs) * 100);
      std::printf("| %s | %.1f %% |\n", build.label.c_str(), rest.back());
    }
    std::printf("\n");
    for (std::size_t i = 0; i < rest.size(); ++i)
      std::printf("- %s at rest: %.1f %% of a core: target under 2 %%, %s\n", wine.builds[i].label.c_str(),
                  rest[i], rest[i] < 2 ? "met" : "missed");
  }
  std::fflush(stdout);
  return true;
}

}  // namespace bench
