// The simulated receiver's unasked traffic: a second of GDL 90 frames at a
// time (heartbeat, ownship, traffic, now and then records and an
// acknowledgement), or a capture replayed second by second, with malformed
// messages mixed in when that fault is on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sim/paced_line.h"
#include "sim/sim_wire.h"

namespace sim {

class TrafficSource {
 public:
  TrafficSource(const SimOptions& options, SimShared& shared, PacedLine& line)
      : options_(options), shared_(shared), line_(line), rng_(~options.faults.seed) {
    on_.store(options.traffic);
    wasOn_ = options.traffic;
  }

  // Splits the capture into whole frames; false if it holds none.
  bool LoadCapture(const std::string& path);

  // Any thread: starts or stops the traffic. Turned on, it starts a second at once.
  void Switch(bool on) {
    on_.store(on);
    if (on) restart_.store(true);
  }
  bool On() const { return on_.load(); }

  // The receiver's thread: queues the next second's frames when it is due,
  // and not before the receiver has restarted (`quietUntil`).
  void Tick(Clock::time_point now, Clock::time_point quietUntil);
  void StartAt(Clock::time_point when) { nextSecond_ = when; }
  // The earliest of `next` and when the next second is due.
  Clock::time_point NextWake(Clock::time_point next, Clock::time_point quietUntil) const;

 private:
  void SendMalformed(Clock::time_point now);

  const SimOptions& options_;
  SimShared& shared_;
  PacedLine& line_;
  std::mt19937 rng_;  // faults of the traffic, whose amount depends on timing
  std::atomic<bool> on_{false};
  std::atomic<bool> restart_{false};  // Switch(true): send at once
  bool wasOn_ = false;                // as the receiver's thread last saw on_
  Clock::time_point nextSecond_{};
  uint32_t second_ = 0;
  std::vector<std::vector<uint8_t>> capture_;  // whole frames of the capture, flags included
  std::size_t captureNext_ = 0;
};

}  // namespace sim
