// A run's fixed cost, stage by stage. The receiver marks its side: the
// host's first byte and the last reply's end. The benchmark marks the rest:
// the program's start (the ideal host's open) and its exit (the ideal host's
// close). So a run is cut into its start (starting, opening, listening until
// a frame, recognising), its commands (the confirm's waits included, which
// the ideal host waits too) and its end (closing, exiting).
#include "bench/whole_runs.h"

#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "bench/figures.h"
#include "bench/front_ends.h"
#include "bench/line_floor.h"
#include "firmware/firmware_image.h"

namespace bench {

namespace {

// One host under test and its samples in seconds. A turn adds one value to each of the four
// vectors, and only once it has succeeded, so the same index means the same turn in every host.
struct Whole {
  std::string name;
  std::function<bool(const std::string& device)> run;
  std::vector<double> start, commands, end, wall;
};

// `ideal` must be the very element of the list, not a copy: its own row is known by its address
// and shows "-" in the last column.
void Row(const Whole& w, const Whole& ideal) {
  const Spread s = Summarise(w.start), c = Summarise(w.commands), e = Summarise(w.end), a = Summarise(w.wall);
  std::vector<double> over;
  // The difference is taken turn by turn and summarised afterwards, so load that slowed both hosts
  // in one turn largely cancels out. Whole runs of 2.05 and 2.16 s against 2.00 and 2.10 s give 50
  // and 60 ms.
  for (std::size_t i = 0; i < w.wall.size() && i < ideal.wall.size(); ++i)
    over.push_back(w.wall[i] - ideal.wall[i]);
  const Spread o = Summarise(over);
  // Start, end and the last column are scaled to milliseconds, the other two stay in seconds. The
  // text built for the last column is a temporary that lives until printf returns.
  std::printf("| %s | %.1f (%.1f - %.1f) | %.3f (%.3f - %.3f) | %.1f (%.1f - %.1f) | %.3f (%.3f - %.3f) | %s |\n",
              w.name.c_str(), s.median * 1e3, s.min * 1e3, s.max * 1e3, c.median, c.min, c.max, e.median * 1e3,
              e.min * 1e3, e.max * 1e3, a.median, a.min, a.max,
              &w == &ideal ? "-"
                           : (std::to_string(static_cast<int>(o.median * 1e3 + 0.5)) + " (" +
                              std::to_string(static_cast<int>(o.min * 1e3 + 0.5)) + " - " +
                              std::to_string(static_cast<int>(o.max * 1e3 + 0.5)) + ")")
                                 .c_str());
}

}  // namespace

bool PrintWholeRuns(const sim::SimOptions& paced, const std::vector<FrontEndPrograms>& builds, int runs) {
  const std::span<const uint8_t> image{kFirmwareImage, kFirmwareImageSize};
  // Built once, before any timing, and shared by each turn of the ideal host. Its lambda holds a
  // reference, so the frames have to outlive `all`.
  const std::vector<std::vector<uint8_t>> frames = CleanRunCommandFrames(image);
  std::vector<Whole> all;
  // The ideal host goes in first because the table takes the front element as the baseline.
  all.push_back({"ideal host (open, a frame, the commands and their waits, close)",
                 [&frames](const std::string& device) { return IdealHost(device, frames, true); },
                 {},
                 {},
                 {},
                 {}});
  for (const FrontEndPrograms& build : builds) {
    const std::string flash = build.flash;
    all.push_back({"`varnok-flash`, log into a pipe" + (build.label.empty() ? "" : " (" + build.label + ")"),
                   [flash](const std::string& device) {
                     return RunProgram({flash, "--port", device}, {"VARNOK_ALLOW_STANDIN=1"}, Output::kPipe).ok;
                   },
                   {},
                   {},
                   {},
                   {}});
  }
  std::printf("\n## Whole runs: a run's fixed cost, stage by stage\n\n");
  std::printf(
      "%d baud%s, the receiver's traffic twice a second; %d runs of each, in turns, each against a fresh "
      "receiver. Start: from the program's start (the ideal host's open) to the receiver's first byte "
      "of a command. Commands: from there to the end of the last reply. End: from there to the "
      "program's exit (the ideal host's close). Load average at the start: %s.\n\n",
      paced.baud, paced.burst ? " (each frame handed over whole)" : "", runs, LoadAverage().c_str());
  // Pushes the heading out before the long runs and their progress lines on standard error.
  std::fflush(stdout);
  for (int i = 0; i < runs; ++i) {
    // Each host runs once per turn, so a slow drift in the machine's load falls on all of them
    // alike.
    for (Whole& w : all) {
      sim::SimOptions options = paced;
      options.traffic = true;
      options.trafficScale = 2;
      sim::SimReceiver receiver(options);
      if (!receiver.Start()) return false;
      // Taken after the receiver has started, so its setup is not counted.
      const Clock::time_point begun = Clock::now();
      const bool ok = w.run(receiver.DevicePath());
      // Taken before the statistics and the image are read, so that work does not lengthen the end
      // stage.
      const Clock::time_point ended = Clock::now();
      const sim::SimStats stats = receiver.Stats();
      const bool holds = receiver.HoldsImage(image);
      receiver.Stop();
      // The host's own word is not enough: the receiver must also hold the image. A first byte
      // still at the clock's epoch means that none came, and the stages cut from it would be
      // meaningless.
      if (!ok || !holds || stats.firstHostByte == Clock::time_point{}) {
        std::fprintf(stderr, "update_bench: whole runs: %s did not succeed\n", w.name.c_str());
        return false;
      }
      // Neighbouring stages share their borders, so the three add up to the whole run: first byte
      // at 0.4 s, last reply at 3.1 s and exit at 3.15 s give 0.4, 2.7 and 0.05 s.
      w.start.push_back(Seconds(stats.firstHostByte - begun));
      w.commands.push_back(Seconds(stats.lastReplySent - stats.firstHostByte));
      w.end.push_back(Seconds(ended - stats.lastReplySent));
      w.wall.push_back(Seconds(ended - begun));
      std::fprintf(stderr, "update_bench: whole runs, turn %d: %s: %.3f s\n", i + 1, w.name.c_str(),
                   w.wall.back());
    }
  }
  std::printf("Load average at the end: %s.\n\n", LoadAverage().c_str());
  std::printf(
      "| host | start ms, median (spread) | commands s | end ms | whole run s | over the ideal host ms, "
      "each run against its turn's |\n|---|---|---|---|---|---|\n");
  for (const Whole& w : all) Row(w, all.front());
  std::printf("\n");
  return true;
}

}  // namespace bench
