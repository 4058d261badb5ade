// The simulated receiver's line, paced like a UART when a baud rate is set.
#include "sim/paced_line.h"

#include <unistd.h>

#include <algorithm>

#include "link/frame_codec.h"

namespace sim {

void PacedLine::Send(const std::vector<uint8_t>& message, Clock::time_point at, bool reply, std::mt19937& r,
                     int confirmStatus, int confirmSum) {
  if (options_.faults.silent) return;
  std::vector<uint8_t> frame(2 * (message.size() + 2) + 2);
  frame.resize(FrameMessage(frame, message.data(), message.size()));
  if (options_.faults.badCheckSequence > 0 && Chance(r) < options_.faults.badCheckSequence) {
    confirmStatus = -1;  // the host will not take it
    confirmSum = -1;
    // Flip a check-sequence bit; keep clear of the flag and escape values.
    uint8_t& low = frame[frame.size() - 2] == kFlagByte ? frame[frame.size() - 3] : frame[frame.size() - 2];
    low ^= (low ^ 0x01) == kFlagByte || (low ^ 0x01) == kControlEscape ? 0x02 : 0x01;
  }
  if (options_.faults.noise) {
    std::vector<uint8_t> noise(1 + r() % 6);
    for (uint8_t& b : noise) {
      do b = static_cast<uint8_t>(r());
      while (b == kFlagByte || b == kControlEscape);
    }
    frame.insert(frame.begin(), noise.begin(), noise.end());  // the frame's flag ends it
  }
  scheduled_.push_back({at, std::move(frame), reply, confirmStatus, confirmSum});
}

void PacedLine::SendRaw(std::vector<uint8_t> bytes, Clock::time_point at) {
  scheduled_.push_back({at, std::move(bytes), false});
}

void PacedLine::ReadHost(int fd, Clock::time_point now) {
  uint8_t buffer[512];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    TakeHost(buffer, static_cast<std::size_t>(got), now);
  }
}

void PacedLine::TakeHost(const uint8_t* buffer, std::size_t got, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(shared_.lock);
  SimStats& stats = shared_.stats;
  if (got > 0 && stats.firstHostByte == Clock::time_point{}) stats.firstHostByte = now;
  // The host's own time: from the last byte of a reply it was handed to the
  // first byte of what it sends next.
  if (replyEndValid_) {
    const double gap = std::chrono::duration<double>(now - lastReplyEnd_).count();
    stats.hostGapSeconds += gap;
    ++stats.hostGaps;
    stats.hostGapList.push_back(static_cast<float>(gap));
    replyEndValid_ = false;
  }
  for (std::size_t i = 0; i < got; ++i) {
    // On a paced line each byte arrives a byte time after the one before.
    Clock::time_point arrival = now;
    if (options_.baud > 0) {
      inLineFree_ = std::max(inLineFree_, now) + ByteTime();
      arrival = inLineFree_;
    }
    inbound_.emplace_back(arrival, buffer[i]);
    if (buffer[i] == kFlagByte) inboundFlags_.push_back(arrival);
  }
  stats.bytesIn += static_cast<uint64_t>(got);
}

void PacedLine::DeliverArrived(Clock::time_point now,
                               const std::function<void(Clock::time_point, uint8_t)>& take) {
  while (!inbound_.empty() && inbound_.front().first <= now) {
    const auto [at, b] = inbound_.front();
    inbound_.pop_front();
    take(at, b);
  }
  while (!inboundFlags_.empty() && inboundFlags_.front() <= now) inboundFlags_.pop_front();
}

void PacedLine::MoveDueToLine(Clock::time_point now, bool trafficOn) {
  std::stable_sort(scheduled_.begin(), scheduled_.end(),
                   [](const Pending& a, const Pending& b) { return a.due < b.due; });
  std::size_t due = 0;
  for (; due < scheduled_.size() && scheduled_[due].due <= now; ++due) {
    const Pending& p = scheduled_[due];
    // Traffic of a second already begun stops with the switch, like the rest.
    if (!p.reply && !trafficOn) continue;
    if (p.confirmStatus >= 0) {
      std::lock_guard<std::mutex> hold(shared_.lock);
      shared_.stats.lastConfirmStatus = p.confirmStatus;
      shared_.stats.lastConfirmSum = p.confirmSum;
    }
    // A frame starts when it is due or when the line has sent what it holds,
    // then takes one byte time a byte. Timing from the model, not from when
    // this thread woke, keeps the receiver's own lateness off the line.
    const Clock::time_point start = std::max(outLineFree_, p.due);
    if (p.reply && start > p.due) {
      std::lock_guard<std::mutex> hold(shared_.lock);
      shared_.stats.lineWaitSeconds += std::chrono::duration<double>(start - p.due).count();
    }
    Clock::time_point done = start;
    const std::size_t first = outLine_.size();
    for (std::size_t i = 0; i < p.bytes.size(); ++i) {
      done += ByteTime();
      const bool end = i + 1 == p.bytes.size() && p.bytes[i] == kFlagByte;
      outLine_.push_back(
          {done, p.bytes[i], static_cast<uint8_t>((p.reply ? kReplyByte : 0) | (end ? kFrameEnd : 0))});
    }
    // A burst hands the whole frame over when its wire time is over.
    if (options_.burst)
      for (std::size_t i = first; i < outLine_.size(); ++i) outLine_[i].done = done;
    outLineFree_ = done;
  }
  scheduled_.erase(scheduled_.begin(), scheduled_.begin() + static_cast<std::ptrdiff_t>(due));
}

void PacedLine::NoteWritten(std::size_t count) {
  const Clock::time_point written = Clock::now();
  SimStats& stats = shared_.stats;
  uint64_t replyBytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const OutByte& b = outLine_[i];
    replyBytes += (b.marks & kReplyByte) != 0;
    if (!(b.marks & kFrameEnd)) continue;
    if (b.marks & kReplyByte) {
      lastReplyEnd_ = written;
      replyEndValid_ = true;
      stats.lastReplySent = written;
      stats.lateSeconds += std::chrono::duration<double>(written - b.done).count();
    } else if (firstFramePending_) {
      stats.firstFrameSent = written;
      firstFramePending_ = false;
    }
  }
  stats.bytesOut += count;
  stats.replyBytesOut += replyBytes;
}

void PacedLine::Flush(int fd, Clock::time_point now, bool trafficOn) {
  if (fd < 0) {
    MoveDueToLine(now, trafficOn);
    return;
  }
  FlushTo(now, trafficOn, [fd](const uint8_t* bytes, std::size_t count) {
    return static_cast<std::ptrdiff_t>(write(fd, bytes, count));
  });
}

void PacedLine::FlushTo(Clock::time_point now, bool trafficOn,
                        const std::function<std::ptrdiff_t(const uint8_t*, std::size_t)>& write) {
  MoveDueToLine(now, trafficOn);
  if (outLine_.empty()) return;
  // Hand over every byte whose time has come, in one write.
  uint8_t chunk[1024];
  std::size_t count = 0;
  while (count < outLine_.size() && count < sizeof chunk && outLine_[count].done <= now) {
    chunk[count] = outLine_[count].value;
    ++count;
  }
  if (count == 0) return;
  // Held across the write, so whoever has read these bytes finds them counted.
  std::unique_lock<std::mutex> hold(shared_.lock);
  const std::ptrdiff_t written = write(chunk, count);
  lineFull_ = written < static_cast<std::ptrdiff_t>(count);
  if (written <= 0) return;
  NoteWritten(static_cast<std::size_t>(written));
  hold.unlock();
  outLine_.erase(outLine_.begin(), outLine_.begin() + written);
}

void PacedLine::DropUnasked() {
  std::erase_if(scheduled_, [](const Pending& p) { return !p.reply; });
}

void PacedLine::Clear() {
  scheduled_.clear();
  outLine_.clear();
}

Clock::time_point PacedLine::NextWake(Clock::time_point next) const {
  if (!inboundFlags_.empty()) next = std::min(next, inboundFlags_.front());
  for (const Pending& p : scheduled_) next = std::min(next, p.due);
  // A full host side wakes the receiver by POLLOUT instead.
  if (!outLine_.empty() && !lineFull_) next = std::min(next, outLine_.front().done);
  return next;
}

}  // namespace sim
