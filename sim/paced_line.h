// The simulated receiver's line: what the host sends, arriving a byte time
// apart on a paced line, and what the receiver sends, framed (with the line's
// faults), queued until due and handed to the host no faster than the baud
// rate allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "sim/sim_wire.h"

namespace sim {

class PacedLine {
 public:
  PacedLine(const SimOptions& options, SimShared& shared) : options_(options), shared_(shared) {}

  // Frames the message and queues it for `at`, with the line's faults (a
  // damaged check sequence, noise before it) drawn from `r`. A confirm
  // reply's status and checksum are noted when it goes out intact.
  void Send(const std::vector<uint8_t>& message, Clock::time_point at, bool reply, std::mt19937& r,
            int confirmStatus = -1, int confirmSum = -1);
  // Queues bytes as they are.
  void SendRaw(std::vector<uint8_t> bytes, Clock::time_point at);

  // Reads what the host wrote on `fd`; on a paced line each byte arrives a
  // byte time after the one before.
  void ReadHost(int fd, Clock::time_point now);
  // The same for bytes the host wrote that were read elsewhere.
  void TakeHost(const uint8_t* bytes, std::size_t count, Clock::time_point now);
  // Hands each host byte that has arrived by `now` to `take`, with its arrival.
  void DeliverArrived(Clock::time_point now, const std::function<void(Clock::time_point, uint8_t)>& take);

  // Writes to `fd` every byte whose time has come. Unasked frames still queued
  // while `trafficOn` is false are dropped.
  void Flush(int fd, Clock::time_point now, bool trafficOn);
  // The same through `write`, which returns how many bytes it took (fewer:
  // the line is full), or a negative number when it took none.
  void FlushTo(Clock::time_point now, bool trafficOn,
               const std::function<std::ptrdiff_t(const uint8_t*, std::size_t)>& write);
  // Drops the unasked frames not yet due (the traffic was switched off).
  void DropUnasked();
  // The line is gone: nothing queued goes out.
  void Clear();
  // The next unasked frame's closing flag sets firstFrameSent again.
  void RestartFirstFrame() { firstFramePending_ = true; }

  bool Full() const { return lineFull_; }
  void NotFull() { lineFull_ = false; }
  // The earliest of `next` and the moments the line needs its thread again.
  Clock::time_point NextWake(Clock::time_point next) const;

 private:
  // Bytes written to the host at a given time (paced lines hold them until then).
  struct Pending {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    bool reply = false;
    int confirmStatus = -1;  // a confirm reply's status, while its check sequence is good
    int confirmSum = -1;     // and the checksum it returns
  };
  // One byte on its way to the host. On a paced line `done` is when its stop
  // bit ends, the moment a UART hands it over; unpaced, when it was due.
  struct OutByte {
    Clock::time_point done;
    uint8_t value;
    uint8_t marks;
  };
  static constexpr uint8_t kReplyByte = 1;  // part of a reply to a command
  static constexpr uint8_t kFrameEnd = 2;   // the closing flag of a frame

  Clock::duration ByteTime() const {
    return std::chrono::nanoseconds(options_.baud > 0 ? 10'000'000'000LL / options_.baud : 0);
  }
  void MoveDueToLine(Clock::time_point now, bool trafficOn);
  void NoteWritten(std::size_t count);  // with shared_.lock held

  const SimOptions& options_;
  SimShared& shared_;

  // Host to receiver: bytes read but not yet "arrived" on a paced line. Only
  // a flag can complete a frame, so the receiver wakes for those alone.
  std::deque<std::pair<Clock::time_point, uint8_t>> inbound_;
  std::deque<Clock::time_point> inboundFlags_;  // arrival of each flag in inbound_
  Clock::time_point inLineFree_{};
  Clock::time_point lastReplyEnd_{};  // when the last reply's closing flag was written
  bool replyEndValid_ = false;        // and no host byte has come since

  // Receiver to host.
  std::vector<Pending> scheduled_;   // not yet due
  std::deque<OutByte> outLine_;      // due, on the line or waiting for it
  Clock::time_point outLineFree_{};  // when the paced line has sent all it holds
  bool lineFull_ = false;            // the host's side is full: wait until it reads
  bool firstFramePending_ = true;    // firstFrameSent not yet taken
};

}  // namespace sim
