// The simulated receiver's unasked traffic and capture replay.
#include "sim/traffic.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "link/frame_codec.h"
#include "sim/malformed_messages.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

std::vector<std::vector<uint8_t>> SplitFrames(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> current;
  for (uint8_t b : stream) {
    if (b == kFlagByte) {
      if (current.size() >= 3) {
        current.insert(current.begin(), kFlagByte);
        current.push_back(kFlagByte);
        frames.push_back(current);
      }
      current.clear();
    } else {
      current.push_back(b);
    }
  }
  return frames;
}

}  // namespace

bool TrafficSource::LoadCapture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  capture_ = SplitFrames(stream);
  return !capture_.empty();
}

void TrafficSource::SendMalformed(Clock::time_point now) {
  Malformed m = MakeMalformedMessage(rng_);
  if (m.raw)
    line_.SendRaw(std::move(m.bytes), now);
  else
    line_.Send(m.bytes, now, false, rng_);
}

void TrafficSource::Tick(Clock::time_point now, Clock::time_point quietUntil) {
  if (restart_.exchange(false)) {
    nextSecond_ = now;
    line_.RestartFirstFrame();
    std::lock_guard<std::mutex> hold(shared_.lock);
    shared_.stats.firstFrameSent = {};
  }
  if (!on_.load()) {
    // Switched off: the rest of the second's frames are never sent.
    if (wasOn_) line_.DropUnasked();
    wasOn_ = false;
    return;
  }
  wasOn_ = true;
  if (now < nextSecond_ || now < quietUntil) return;
  const auto period = 1000ms / std::max(1, options_.trafficScale);
  // Seconds keep their beat (a late one does not push the next one later),
  // and their frames are spread over the second as a receiver's are, so a
  // listener of one second always hears some of them.
  nextSecond_ = nextSecond_ + period > now ? nextSecond_ + period : now + period;
  const auto at = [&](int tenths) { return now + period * tenths / 10; };
  ++second_;
  if (options_.faults.malformedMessages > 0 && Chance(rng_) < options_.faults.malformedMessages)
    SendMalformed(now);
  if (!capture_.empty()) {
    // One second of the recording: from one heartbeat to the next.
    std::size_t count = 0;
    for (std::size_t i = captureNext_; count < capture_.size(); i = (i + 1) % capture_.size()) {
      ++count;
      if (capture_[(i + 1) % capture_.size()][1] == 0x00) break;
    }
    for (std::size_t sent = 0; sent < count; ++sent) {
      const std::vector<uint8_t>& frame = capture_[captureNext_];
      const auto due = now + period * static_cast<long>(sent) / static_cast<long>(count);
      if (!options_.faults.silent) line_.SendRaw(frame, due);
      captureNext_ = (captureNext_ + 1) % capture_.size();
    }
    return;
  }
  const uint16_t stamp = static_cast<uint16_t>(second_);
  line_.Send({0x00, 0x81, 0x41, static_cast<uint8_t>(stamp), static_cast<uint8_t>(stamp >> 8), 0, 0}, now, false,
             rng_);  // heartbeat: GPS valid, UAT initialised
  std::vector<uint8_t> ownship(28, 0);
  ownship[0] = 0x0A;
  const char callSign[] = "VARNOK  ";
  std::memcpy(ownship.data() + 19, callSign, 8);
  line_.Send(ownship, at(3), false, rng_);
  std::vector<uint8_t> traffic = ownship;
  traffic[0] = 0x14;
  traffic[2] = static_cast<uint8_t>(0xA0 + second_ % 16);
  line_.Send(traffic, at(6), false, rng_);
  if (second_ % 5 == 0) {
    // One list: GCC 12 at -O3 takes an insert of a second list here for a
    // write past the first (-Warray-bounds).
    std::vector<uint8_t> records = {kVendor, kSubRecords, 6, 12, 0x0E, 0x10, 5, 1, 3, 29, 30};
    for (int i = 0; i < 7; ++i) {
      const uint32_t v = second_ * 100u + static_cast<uint32_t>(i);
      records.insert(records.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                     static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
    }
    records.insert(records.end(), {6, 13, '1', '.', '6', '.', '3'});
    line_.Send(records, at(8), false, rng_);
  }
  if (second_ % 7 == 0) line_.Send({kVendor, kSubAck, 3, 0x41, 0x00}, at(9), false, rng_);
}

Clock::time_point TrafficSource::NextWake(Clock::time_point next, Clock::time_point quietUntil) const {
  if (on_.load()) next = std::min(next, std::max(nextSecond_, quietUntil));
  return next;
}

}  // namespace sim
