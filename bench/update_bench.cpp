// Benchmark of whole updates over pseudo-terminals: paced at the line's rate
// and held against the floor that line allows (line_floor.h), the echo
// baseline (echo_baseline.h), unpaced, the receiver's recognition, and the
// growth of the time with the image's blocks; each run is one of
// update_runs.h. Prints markdown tables; the exit status says only whether
// every update succeeded.
#include <stdlib.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/echo_baseline.h"
#include "bench/figures.h"
#include "bench/front_ends.h"
#include "bench/whole_runs.h"
#include "bench/line_floor.h"
#include "bench/update_runs.h"
#include "bench/update_settings.h"
#include "firmware/firmware_image.h"
#include "link/serial_port.h"
#include "sim/sim_receiver.h"
#include "update/firmware_update.h"
#include "update/flash_blocks.h"

#ifndef VARNOK_BUILD_TYPE
// The name ends up on the machine line at the top of the report, so a build that sets none still
// prints a complete line.
#define VARNOK_BUILD_TYPE "unknown"
#endif

namespace {

using bench::ByteFloor;
using bench::CleanRunBytes;
using bench::Clock;
using bench::Fit;
using bench::Floor;
using bench::GapPerCommandMicros;
using bench::kEmbedded;
using bench::Line;
using bench::LineBytes;
using bench::Require;
using bench::RunOnDevice;
using bench::RunOnSim;
using bench::RunResult;
using bench::Seconds;
using bench::Settings;
using bench::Spread;
using bench::Summarise;
using bench::VerifyOnSim;

// Shared by the paced updates, the verify, the paced half of the scaling, the front ends and the
// whole runs, so their times rest on one model of the line and the flash. A setting added to the
// model belongs here, or those tables stop being comparable.
sim::SimOptions PacedOptions(const Settings& s) {
  sim::SimOptions o;
  o.baud = s.baud;
  o.burst = s.burst;
  o.eraseMicros = s.eraseMicros;
  o.writeMicros = s.writeMicros;
  o.captureFile = s.capture;
  return o;
}

// Line rate, burst and flash times stay at the defaults of SimOptions whatever the settings say;
// the capture alone is carried over, so the receiver's line holds the same traffic as in the paced
// runs.
sim::SimOptions UnpacedOptions(const Settings& s) {
  sim::SimOptions o;
  o.captureFile = s.capture;
  return o;
}

// Tests the same setting that both option builders pass on as captureFile, so the words in the
// report match what the simulated receiver was given.
const char* TrafficName(const Settings& s) {
  return s.capture.empty() ? "the receiver's own traffic (heartbeat, ownship, traffic each second; "
                             "information records every 5 s, an acknowledgement every 7 s)"
                           : "traffic replayed from the capture";
}

// What a paced update or verify is held to, run by run: the wall time, the
// floors, the wall's ratio to each, and the host's gap a command.
struct FloorFigures {
  // The six run in parallel: entry i of each belongs to run i, and after an Add the back() of each
  // describes the run just added.
  std::vector<double> wall, floor, ratio, byteFloor, byteRatio, gap;

  // Ratios are taken run by run, before any median. Walls of 10, 12 and 11 s over floors of 10, 10
  // and 11 s give ratios 1.0, 1.2 and 1.0, so a median of 1.0, where the median wall over the
  // median floor would give 1.1. Callers pass the run through Require first, since a failed run
  // has no meaningful floor to divide by.
  void Add(const RunResult& r, int baud) {
    wall.push_back(r.wall);
    floor.push_back(Floor(r));
    ratio.push_back(r.wall / Floor(r));
    byteFloor.push_back(ByteFloor(r, baud));
    byteRatio.push_back(r.wall / ByteFloor(r, baud));
    gap.push_back(GapPerCommandMicros(r));
  }
};

// Paced rows share their columns with the summary rows below them.
void PrintPacedRow(const char* label, double wall, double floor, double byteFloor, double gapMicros, double lateMs,
                   double recognitionMs) {
  // Both ratios are worked out here from the arguments, which suits a single run. The median and
  // spread rows print their own, because a median of ratios is not the ratio of the medians.
  std::printf("| %s | %.3f | %.3f | %.4f | %.3f | %.4f | %.0f | %.1f | %.2f |\n", label, wall, floor, wall / floor,
              byteFloor, wall / byteFloor, gapMicros, lateMs, recognitionMs);
}

// What the closing list of targets needs from the paced runs; recognition is in milliseconds.
struct PacedSummary {
  Spread ratio, recognition;
};

// Runs the updates one after another, printing each row as it ends, then summarises the columns.
// The ratios go back to main, where they are judged and where the verify is held against them.
PacedSummary Paced(const Settings& s) {
  // Worked out from the image alone, without a run: the commands and bytes of an update in which
  // nothing is sent twice. It heads the table and is the yardstick for each run's byte count.
  const LineBytes line = CleanRunBytes(kEmbedded);
  std::printf("\n## Paced: %d baud, 10 bits a byte both ways\n\n", s.baud);
  std::printf(
      "Embedded image, %zu bytes in %d blocks, %d commands; flash erase %.1f ms a block, write %.1f ms "
      "a chunk; %s sharing the receiver's line.\n\n",
      kFirmwareImageSize, line.erases, line.commands, s.eraseMicros / 1e3, s.writeMicros / 1e3, TrafficName(s));
  std::printf(
      "| run | wall s | floor s | wall / floor | byte floor s | wall / byte floor | host gap us a command "
      "| receiver late ms | recognition ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  FloorFigures figures;
  std::vector<double> late, recognition, confirmWaits;
  for (int i = 0; i < s.runs; ++i) {
    const RunResult r = RunOnSim(PacedOptions(s), kEmbedded);
    Require(r, "paced");
    // A differing count is a warning and not a failure: the run stays in the table and in the
    // medians. It goes to stderr so that the markdown on stdout stays whole.
    if (r.stats.bytesIn != line.toReceiver)
      std::fprintf(stderr, "update_bench: %llu bytes reached the receiver, a clean run sends %llu\n",
                   static_cast<unsigned long long>(r.stats.bytesIn),
                   static_cast<unsigned long long>(line.toReceiver));
    figures.Add(r, s.baud);
    late.push_back(r.stats.lateSeconds * 1e3);
    recognition.push_back(r.recognition * 1e3);
    // The host's time before the confirm and before the reset, the last two
    // commands: the line's quiet and the answer's settle, and the reaction.
    const std::vector<float>& gaps = r.stats.hostGapList;
    // The size is tested first because size() - 2 would wrap round on a shorter list. A run
    // without two gaps adds nothing, so this list can be shorter than the others. Gaps of 0.030 s
    // and 0.020 s add up to 50 ms.
    if (gaps.size() >= 2) confirmWaits.push_back((gaps[gaps.size() - 2] + gaps.back()) * 1e3);
    const std::string label = std::to_string(i + 1);
    PrintPacedRow(label.c_str(), figures.wall.back(), figures.floor.back(), figures.byteFloor.back(),
                  figures.gap.back(), late.back(), recognition.back());
    std::fflush(stdout);
  }
  // Each column is summarised by itself, so the median row need not match any one run: its wall
  // may come from run 1 and its floor from run 3.
  const Spread w = Summarise(figures.wall), f = Summarise(figures.floor), q = Summarise(figures.ratio),
               b = Summarise(figures.byteFloor), bq = Summarise(figures.byteRatio), g = Summarise(figures.gap),
               l = Summarise(late), rec = Summarise(recognition);
  std::printf("| median | %.3f | %.3f | %.4f | %.3f | %.4f | %.0f | %.1f | %.2f |\n", w.median, f.median, q.median,
              b.median, bq.median, g.median, l.median, rec.median);
  std::printf("| spread (max - min) | %.3f | %.3f | %.4f | %.3f | %.4f | %.0f | %.1f | %.2f |\n", w.max - w.min,
              f.max - f.min, q.max - q.min, b.max - b.min, bq.max - bq.min, g.max - g.min, l.max - l.min,
              rec.max - rec.min);
  // Empty when no run had two gaps; the paragraph is then left out instead of giving figures drawn
  // from nothing.
  if (!confirmWaits.empty()) {
    const Spread c = Summarise(confirmWaits);
    // The share divides milliseconds by seconds, so the factor is 100 / 1000, or a division by 10:
    // waits of 50 ms in an update of 10 s give 50 / 10 / 10 = 0.5 %.
    std::printf(
        "\nThe confirm's own waits (a quiet line of %lld ms before it, %lld ms for a second answer before "
        "the reset), with the host's reaction to both: median %.1f ms an update (spread %.1f), %.2f %% of "
        "its wall time; included in the host gaps above.\n",
        static_cast<long long>(kQuietBeforeConfirm.count()), static_cast<long long>(kConfirmSettle.count()),
        c.median, c.max - c.min, c.median / 10.0 / w.median);
  }
  return {q, rec};
}

// Kept for the closing targets, where the median is compared with that of the paced updates.
struct VerifySummary {
  Spread ratio;
};

// The verify reads the image back once and has the receiver confirm it: its
// read-chunk commands and one confirm, held against the floor of the same
// commands.
VerifySummary Verify(const Settings& s) {
  std::printf("\n## Verify: %d baud, the receiver holding the image\n\n", s.baud);
  std::printf(
      "The read-back of every block (the read-chunk commands of an update) and the confirm; the "
      "same line, traffic and columns as the paced updates.\n\n");
  std::printf(
      "| run | wall s | floor s | wall / floor | byte floor s | wall / byte floor | host gap us a command "
      "| commands | bytes both ways |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  FloorFigures figures;
  for (int i = 0; i < s.runs; ++i) {
    // Takes the same options as the paced updates, so that the two ratios differ by the work done
    // and not by the line.
    const RunResult r = VerifyOnSim(PacedOptions(s));
    Require(r, "paced verify");
    figures.Add(r, s.baud);
    std::printf("| %d | %.3f | %.3f | %.4f | %.3f | %.4f | %.0f | %llu | %llu |\n", i + 1, figures.wall.back(),
                figures.floor.back(), figures.ratio.back(), figures.byteFloor.back(), figures.byteRatio.back(),
                figures.gap.back(), static_cast<unsigned long long>(r.stats.commands),
                static_cast<unsigned long long>(r.stats.bytesIn + r.stats.replyBytesOut));
    std::fflush(stdout);
  }
  const Spread w = Summarise(figures.wall), f = Summarise(figures.floor), q = Summarise(figures.ratio),
               b = Summarise(figures.byteFloor), bq = Summarise(figures.byteRatio), g = Summarise(figures.gap);
  // The last two cells are blank here and in the spread row: commands and bytes are shown run by
  // run and not summarised.
  std::printf("| median | %.3f | %.3f | %.4f | %.3f | %.4f | %.0f | | |\n", w.median, f.median, q.median, b.median,
              bq.median, g.median);
  std::printf("| spread (max - min) | %.3f | %.3f | %.4f | %.3f | %.4f | %.0f | | |\n", w.max - w.min,
              f.max - f.min, q.max - q.min, b.max - b.min, bq.max - bq.min, g.max - g.min);
  return {q};
}

struct UnpacedSummary {
  Spread wall, recognition;
};

// No floor is given, since without a paced rate there is no line time to hold the wall against;
// the figure of interest is commands a second.
UnpacedSummary Unpaced(const Settings& s, int runs) {
  const LineBytes line = CleanRunBytes(kEmbedded);
  std::printf("\n## Unpaced: a pseudo-terminal at full speed, as a USB CDC receiver behaves\n\n");
  std::printf("Embedded image, %d commands; no flash time; %s.\n\n", line.commands, TrafficName(s));
  std::printf("| run | wall s | commands | commands/s | recognition ms |\n|---|---|---|---|---|\n");
  std::vector<double> wall, rate, recognition;
  for (int i = 0; i < runs; ++i) {
    const RunResult r = RunOnSim(UnpacedOptions(s), kEmbedded);
    Require(r, "unpaced");
    wall.push_back(r.wall);
    // Uses the commands the receiver counted in this run, whereas the median row below shows the
    // count of a clean run. A run that needed more commands therefore differs from that row.
    rate.push_back(static_cast<double>(r.stats.commands) / r.wall);
    recognition.push_back(r.recognition * 1e3);
    std::printf("| %d | %.3f | %llu | %.0f | %.2f |\n", i + 1, r.wall,
                static_cast<unsigned long long>(r.stats.commands), rate.back(), recognition.back());
    std::fflush(stdout);
  }
  const Spread w = Summarise(wall), c = Summarise(rate), rec = Summarise(recognition);
  std::printf("| median | %.3f | %d | %.0f | %.2f |\n", w.median, line.commands, c.median, rec.median);
  std::printf("| spread (max - min) | %.3f | | %.0f | %.2f |\n", w.max - w.min, c.max - c.min, rec.max - rec.min);
  return {w, rec};
}

// Seeded with the block count, so one size gives the same bytes in every run and on every machine,
// as the standard fixes what mt19937 yields. Each byte is the low eight bits of one draw. Whole
// blocks keep a part-filled last block from bending the line that Scaling fits.
std::vector<uint8_t> MadeImage(std::size_t blocks) {
  std::mt19937 random(static_cast<uint32_t>(blocks));
  std::vector<uint8_t> image(blocks * kBlockSize);
  for (uint8_t& b : image) b = static_cast<uint8_t>(random());
  return image;
}

// The fit is in seconds, as the medians given to it are, and the share is a fraction: a slope of
// 0.2 prints as 200 ms a block, a share of 0.01 as 1 %.
void PrintFit(const char* what, const Line& line) {
  std::printf(
      "- %s: wall = %.1f ms + %.2f ms x blocks; the largest departure of a median from the line is "
      "%.2f ms (%.2f %% of that run)\n",
      what, line.intercept * 1e3, line.slope * 1e3, line.worst * 1e3, line.worstShare * 100);
}

// Times each size several times paced and unpaced, and fits a line through the medians. The
// intercept then shows the cost an update has whatever its size, the slope the cost of one more
// block.
void Scaling(const Settings& s) {
  // The fit needs sizes that differ; a wide range separates the fixed cost from the cost a block.
  const std::size_t sizes[] = {1, 8, 29, 58};
  std::printf("\n## Scaling: images made by the benchmark (random bytes, whole blocks)\n\n");
  // Unpaced runs are short and cheap, and their times scatter most.
  const int unpacedRuns = 3 * s.runs;
  std::printf("Paced as above (median of %d runs each), unpaced as above (median of %d).\n\n", s.scalingRuns,
              unpacedRuns);
  std::printf(
      "| blocks | commands | paced wall s | spread s | floor s | wall / floor | paced ms a block "
      "| unpaced wall s | spread s | unpaced ms a block |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  std::vector<double> x, paced, unpaced;
  for (const std::size_t blocks : sizes) {
    const std::vector<uint8_t> image = MadeImage(blocks);
    std::vector<double> wall, floor, fast;
    for (int i = 0; i < s.scalingRuns; ++i) {
      const RunResult r = RunOnSim(PacedOptions(s), image);
      Require(r, "paced scaling");
      wall.push_back(r.wall);
      floor.push_back(Floor(r));
    }
    for (int i = 0; i < unpacedRuns; ++i) {
      const RunResult r = RunOnSim(UnpacedOptions(s), image);
      Require(r, "unpaced scaling");
      fast.push_back(r.wall);
    }
    const Spread w = Summarise(wall), f = Summarise(floor), u = Summarise(fast);
    const double n = static_cast<double>(blocks);
    // These three grow together, one entry a size, and Fit pairs them by position.
    x.push_back(n);
    paced.push_back(w.median);
    unpaced.push_back(u.median);
    // Here wall / floor is the ratio of the two medians, unlike the paced table, and a zero floor
    // prints as 0. The time a block still holds the fixed cost: with 100 ms fixed and 50 ms a
    // block, one block shows 150 ms and ten show 60 ms.
    std::printf("| %zu | %d | %.3f | %.3f | %.3f | %.4f | %.1f | %.4f | %.4f | %.2f |\n", blocks,
                CleanRunBytes(image).commands, w.median, w.max - w.min, f.median,
                f.median > 0 ? w.median / f.median : 0, w.median / n * 1e3, u.median, u.max - u.min,
                u.median / n * 1e3);
    std::fflush(stdout);
  }
  std::printf("\n");
  PrintFit("Paced", Fit(x, paced));
  PrintFit("Unpaced", Fit(x, unpaced));
}

// A real device gives no receiver-side counts, so there is no floor or host gap in this table, and
// the commands a second rest on the count of a clean run.
void OnDevice(const Settings& s) {
  const LineBytes line = CleanRunBytes(kEmbedded);
  std::printf("\n## Against the receiver on %s\n\n", s.device.c_str());
  // Ten bits a byte, with both directions added together: 11,520 bytes in all at 115200 baud need
  // 1 s.
  std::printf(
      "Embedded image, %d commands; %llu bytes to the receiver; at %d baud the line alone needs "
      "%.3f s with replies laid out as the simulated receiver does (%llu bytes), before flash time.\n\n",
      line.commands, static_cast<unsigned long long>(line.toReceiver), s.baud,
      static_cast<double>(line.toReceiver + line.replies) * 10.0 / s.baud,
      static_cast<unsigned long long>(line.replies));
  std::printf("| run | wall s | commands/s | listening to found ms | C++ allocations during the update |\n");
  std::printf("|---|---|---|---|---|\n");
  std::vector<double> wall;
  for (int i = 0; i < s.runs; ++i) {
    const RunResult r = RunOnDevice(s.device, kEmbedded);
    Require(r, "device");
    wall.push_back(r.wall);
    std::printf("| %d | %.3f | %.0f | %.2f | %llu |\n", i + 1, r.wall, line.commands / r.wall, r.recognition * 1e3,
                static_cast<unsigned long long>(r.allocations));
    std::fflush(stdout);
  }
  const Spread w = Summarise(wall);
  // The rate comes from the median wall rather than from a median of rates, so no list of rates is
  // kept.
  std::printf("| median | %.3f | %.0f | | |\n| spread (max - min) | %.3f | | | |\n", w.median,
              line.commands / w.median, w.max - w.min);
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = bench::ParseSettings(argc, argv);
  // Comes before the first run of any kind, the smoke run included.
  bench::BeginRuns();

  // One update and one verify without pacing, ahead of the report's headings, so the output is a
  // single line. Targets are not judged here.
  if (s.smoke) {
    const RunResult r = RunOnSim(UnpacedOptions(s), kEmbedded);
    Require(r, "smoke");
    const RunResult v = VerifyOnSim(UnpacedOptions(s));
    Require(v, "smoke verify");
    std::printf("update_bench: one unpaced update, %llu commands, %.3f s; one verify, %llu commands, %.3f s\n",
                static_cast<unsigned long long>(r.stats.commands), r.wall,
                static_cast<unsigned long long>(v.stats.commands), v.wall);
    return 0;
  }

  utsname host{};
  uname(&host);
  std::printf("# Update benchmark\n\n");
  // hardware_concurrency may give 0 where the count is not known, and the line then says 0 CPUs.
  std::printf("- Machine: %u CPUs, %s %s %s; build %s.\n- Command:", std::thread::hardware_concurrency(),
              host.sysname, host.release, host.machine, VARNOK_BUILD_TYPE);
  // The first argument is replaced by the plain name, so the report does not depend on the path it
  // was started from.
  for (int i = 0; i < argc; ++i) std::printf(" %s", i == 0 ? "update_bench" : argv[i]);
  std::printf("\n");
  // The figures move with the machine's load: it is said beside them.
  char date[32] = "";
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("- Started %s, load average %s.\n", date, bench::LoadAverage().c_str());
  std::fflush(stdout);

  // A device run stands alone: the simulated tables and the targets are passed over, whatever else
  // was asked for.
  if (!s.device.empty()) {
    OnDevice(s);
    return 0;
  }
  // These three are filled only when their part runs, so every later read has to sit behind the
  // same setting that guards the call.
  PacedSummary paced;
  UnpacedSummary unpaced;
  VerifySummary verify;
  if (s.paced) paced = Paced(s);
  if (s.verify) verify = Verify(s);
  if (s.echo) bench::PrintEchoBaseline();  // beside the paced runs whose host gaps it is set against
  if (s.unpaced) unpaced = Unpaced(s, s.runs);
  if (s.scaling) Scaling(s);
  if (s.frontEnds) {
    if (s.programs.flash.empty()) {
      std::fprintf(stderr, "update_bench: no varnok-flash to time (--flash PROGRAM)\n");
      return 64;
    }
    std::vector<bench::FrontEndPrograms> builds = {s.programs};
    // With one build there is nothing to tell apart and the label stays as given. Once others are
    // compared, an unnamed first build gets a name so that its rows can be told from theirs.
    if (!s.compared.empty() && builds.front().label.empty()) builds.front().label = "this build";
    builds.insert(builds.end(), s.compared.begin(), s.compared.end());
    if (!s.wine.builds.empty() && s.wine.prefix.empty()) {
      std::fprintf(stderr, "update_bench: --wine needs --wine-prefix DIR\n");
      return 64;
    }
    // A failure ends the program with status 1 before the targets are printed; the tables already
    // printed stand.
    if (!bench::PrintFrontEnds(PacedOptions(s), builds, s.wine, s.frontEndRuns)) return 1;
  }
  if (s.whole) {
    // Built afresh, since either part can be asked for without the other; the order and the naming
    // match those of the front ends.
    std::vector<bench::FrontEndPrograms> builds = {s.programs};
    if (!s.compared.empty() && builds.front().label.empty()) builds.front().label = "this build";
    builds.insert(builds.end(), s.compared.begin(), s.compared.end());
    if (!bench::PrintWholeRuns(PacedOptions(s), builds, s.frontEndRuns)) return 1;
  }

  std::printf("\n## Targets\n\n");
  // A missed target is reported in words and leaves the exit status at 0. This one is judged by
  // the median, with the worst run printed beside it for the reader.
  if (s.paced)
    std::printf("- paced wall / floor, median %.4f (worst %.4f): target at most 1.03, %s\n", paced.ratio.median,
                paced.ratio.max, paced.ratio.median <= 1.03 ? "met" : "missed");
  // Compares the excess over 1 and allows 0.005 for scatter: with the updates at 1.020, a verify
  // at 1.024 is met (0.024 against 0.025) and one at 1.026 is missed. The test for paced updates
  // comes first, because without them there is no ratio to read.
  if (s.verify)
    std::printf(
        "- paced verify wall / floor, median %.4f (worst %.4f): target the update's excess over its floor%s\n",
        verify.ratio.median, verify.ratio.max,
        !s.paced ? " (no paced updates in this run to hold it against)"
        : verify.ratio.median - 1 <= paced.ratio.median - 1 + 0.005 ? ", met"
                                                                    : ", missed");
  if (s.unpaced)
    std::printf("- unpaced whole update, median %.3f s (worst %.3f s): target under 1 s, %s\n",
                unpaced.wall.median, unpaced.wall.max, unpaced.wall.median < 1.0 ? "met" : "missed");
  // The larger of the two worst cases, in milliseconds. A part that did not run counts as 0 and so
  // cannot win; if neither ran, the line is left out. Unlike the wall times, this target is judged
  // by the worst run and not the median.
  const double recognition =
      std::max(s.paced ? paced.recognition.max : 0, s.unpaced ? unpaced.recognition.max : 0);
  if (s.paced || s.unpaced)
    std::printf("- recognition, worst %.2f ms after the first frame: target within 50 ms, %s\n", recognition,
                recognition <= 50 ? "met" : "missed");
  return 0;
}
