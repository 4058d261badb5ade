// One whole update (or verify) as the benchmark times it: on the simulated
// receiver or an outside device, with the log captured without allocating
// and the moments that matter marked in it, and the C++ allocations of the
// update counted.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sim/sim_receiver.h"

namespace bench {

struct RunResult {
  bool ok = false;
  double wall = 0;         // RunFirmwareUpdate, seconds
  double recognition = 0;  // first frame on the port (outside receiver: listening began) -> "found a Varnok"
  sim::SimStats stats;     // the simulated receiver's; empty for an outside one
  uint64_t allocations = 0;
  std::string log;  // kept only when the run failed
};

// The embedded image, which the runs put back after a made one.
extern const std::span<const uint8_t> kEmbedded;

// Installs the capturing log sink and the worker's events: once, before the
// first run.
void BeginRuns();

// An update of `image` on a fresh simulated receiver with `options` (its
// traffic starts as the worker listens, so the first frame is known).
RunResult RunOnSim(sim::SimOptions options, std::span<const uint8_t> image);

// An update of `image` on the receiver at `device`.
RunResult RunOnDevice(const std::string& device, std::span<const uint8_t> image);

// A verify of a simulated receiver that holds the embedded image: ok only if
// it found the image and sent nothing but read-chunk commands and one
// confirm.
RunResult VerifyOnSim(sim::SimOptions options);

// Ends the benchmark with the run's log unless it succeeded.
void Require(const RunResult& run, const char* what);

// The floor a host with no reaction time would need on the same line: the
// wall time less the host's own gaps.
double Floor(const RunResult& r);

// The same floor from what crossed the line: every command byte and every
// reply byte at 10 bits a byte, the modelled flash time, and the time replies
// waited behind traffic.
double ByteFloor(const RunResult& r, int baud);

double GapPerCommandMicros(const RunResult& r);

}  // namespace bench
