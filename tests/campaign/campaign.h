// Fault campaign: whole updates (scan included) against a simulated receiver
// that misbehaves on a schedule drawn from a seed, each checked against the
// updater's promise. Shared by the in-suite campaign and varnok-campaign.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "sim/sim_receiver.h"

namespace campaign {

// What one seed does to the updater. The same seed always gives the same
// schedule; how replies and time-outs interleave still depends on timing.
struct Schedule {
  uint32_t seed = 0;
  sim::SimOptions options;
  int port = 0;              // the COM number the receiver is plugged into
  int silentPort = -1;       // >=0: a port below it that opens but sends nothing
  int foreignPort = -1;      // >=0: a port below it whose device streams 0x7E-framed
                             // frames that never pass the GDL 90 check (a modem's PPP)
  bool cablePulled = false;  // the faults pull the cable: a second, clean run follows
};

struct Settings {
  std::chrono::milliseconds attemptTimeout{30};  // shortened per-send wait of every command
  std::string captureFile;                       // GDL 90 capture some seeds replay as traffic
};

Schedule DrawSchedule(uint32_t seed, const Settings& settings);

// One line saying which faults a schedule switches on.
std::string Describe(const Schedule& schedule);

enum class Outcome {
  kSuccess,        // "Update successful" and the receiver holds and accepted the image
  kCleanFailure,   // the failure lines, and the receiver does not hold and accept it
  kFalseSuccess,   // "Update successful" although it does not
  kMissedSuccess,  // the receiver holds and accepted the image, yet the run failed
  kBadEnding,      // the log does not end in the lines a finished run writes
  kThreadLeft,     // a thread of the run outlived it, or a port stayed open
  kReplugFailed,   // after the cable was pulled, a clean receiver was not updated
  kHang,           // the run outlived its bound
};

const char* OutcomeName(Outcome outcome);

struct RunResult {
  Outcome outcome = Outcome::kHang;
  double seconds = 0;       // the first run, scan included
  double boundSeconds = 0;  // what the retry policy allows it
  uint64_t commands = 0;    // commands the receiver took
  std::string detail;       // why it failed, cleanly or not
  std::string log;          // the first run's whole log
};

// Time one run may take: each command sent waits at most one attempt time-out
// before it is sent again or given up, so the run is bounded by its sends,
// plus the scan's listening and closing, plus slack for a loaded machine.
double BoundSeconds(uint64_t sends, int portsListened, std::chrono::milliseconds attemptTimeout);

// The most commands the retry policy lets one run send: five erases a block,
// then three attempts of a block's writes, reads and erase, plus the confirm
// and the reset, each sent up to ten times.
uint64_t MaxSends();

// Runs one seed in this process. A run that outlives its bound is a hang: the
// log so far goes to standard error and the process ends with kHangExitCode,
// since a stuck worker cannot be taken back.
RunResult RunSeed(uint32_t seed, const Settings& settings);
// The same for a schedule made by hand (its seed names it in messages).
RunResult RunSchedule(const Schedule& schedule, const Settings& settings);

constexpr int kHangExitCode = 86;

}  // namespace campaign
