// The simulated Varnok receiver: one thread that reads the updater's commands
// from a pseudo-terminal, answers them over a NOR flash model of the window,
// and streams GDL 90 traffic unasked, optionally paced like a UART line.
#include "sim/sim_receiver.h"

#include <fcntl.h>
#include <poll.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "link/frame_codec.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t kHostCommand = 0x7B;
constexpr uint8_t kVendor = 0x7C;
constexpr uint8_t kCmdWrite = 60, kCmdRead = 62, kCmdConfirm = 63, kCmdErase = 64;
constexpr uint8_t kSubRecords = 3, kSubReadReply = 60, kSubCommandReply = 61, kSubAck = 80,
                  kSubNack = 88;
constexpr uint8_t kOk = 0x11, kChecksumFailure = 0xEE;
constexpr uint8_t kConfirmKey[2] = {0x01, 0x80};
// The key the receiver's firmware resets on. The receiver's own, written from
// its protocol and not taken from the updater's build setting: a test peer
// that shared the updater's constant would accept a wrong one.
constexpr uint8_t kExpectedResetKey[2] = {0xA5, 0x5A};
constexpr uint32_t kBlock = 1024;
constexpr auto kResetQuiet = 500ms;  // the receiver restarts into its firmware

// Bytes written to the host at a given time (paced lines hold them until then).
struct Pending {
  Clock::time_point due;
  std::vector<uint8_t> bytes;
  bool reply = false;
  int confirmStatus = -1;  // a confirm reply's status, while its check sequence is good
  int confirmSum = -1;     // and the checksum it returns
};

// One byte on its way to the host. On a paced line `done` is when its stop bit
// ends, the moment a UART hands it over; unpaced, when it was due.
struct OutByte {
  Clock::time_point done;
  uint8_t value;
  uint8_t marks;
};
constexpr uint8_t kReplyByte = 1;  // part of a reply to a command
constexpr uint8_t kFrameEnd = 2;   // the closing flag of a frame

}  // namespace

struct SimReceiver::State {
  SimOptions options;
  int lineFd = -1;     // the master side (or the attached tty)
  int slaveFd = -1;    // held open so the updater's closes never hang up the line
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stop{false};

  mutable std::mutex lock;  // flash and stats, read by other threads
  std::array<uint8_t, kWindowSize> flash{};
  SimStats stats;

  Deframer deframer;  // the receiver's own, apart from the updater's
  std::mt19937 rng;         // faults of the command path: the same seed, the same schedule
  std::mt19937 trafficRng;  // faults of the traffic, whose amount depends on timing
  uint64_t sends = 0;
  uint32_t writtenEnd = 0;  // one past the highest offset written in the window

  // Host to receiver: bytes read but not yet "arrived" on a paced line. Only
  // a flag can complete a frame, so the receiver wakes for those alone.
  std::deque<std::pair<Clock::time_point, uint8_t>> inbound;
  std::deque<Clock::time_point> inboundFlags;  // arrival of each flag in inbound
  Clock::time_point inLineFree{};
  Clock::time_point lastReplyEnd{};    // when the last reply's closing flag was written
  bool replyEndValid = false;          // and no host byte has come since

  // Receiver to host.
  std::vector<Pending> scheduled;      // not yet due
  std::deque<OutByte> outLine;         // due, on the line or waiting for it
  Clock::time_point outLineFree{};     // when the paced line has sent all it holds
  bool lineFull = false;               // the host's side is full: wait until it reads
  Clock::time_point quietUntil{};      // after a reset

  // Traffic.
  std::atomic<bool> trafficOn{false};
  std::atomic<bool> trafficRestart{false};  // SetTraffic(true): send at once
  bool trafficWasOn = false;                // as this thread last saw trafficOn
  bool firstFramePending = true;            // firstFrameSent not yet taken
  Clock::time_point nextSecond{};
  uint32_t second = 0;
  std::vector<std::vector<uint8_t>> capture;  // whole frames of the capture, flags included
  std::size_t captureNext = 0;

  explicit State(const SimOptions& o) : options(o), rng(o.faults.seed), trafficRng(~o.faults.seed) {
    trafficOn.store(o.traffic);
    trafficWasOn = o.traffic;
  }

  static double Chance(std::mt19937& r) { return std::uniform_real_distribution<double>(0, 1)(r); }
  double Chance() { return Chance(rng); }
  Clock::duration ByteTime() const {
    return std::chrono::nanoseconds(options.baud > 0 ? 10'000'000'000LL / options.baud : 0);
  }

  void Run();
  void ReadHost(Clock::time_point now);
  void HandleFrame(const uint8_t* frame, std::size_t length, Clock::time_point at);
  void HandleCommand(const uint8_t* m, std::size_t length, Clock::time_point at);
  void Send(const std::vector<uint8_t>& message, Clock::time_point at, bool reply,
            int confirmStatus = -1, int confirmSum = -1);
  void Reply(const std::vector<uint8_t>& message, Clock::time_point at, int confirmStatus = -1,
             int confirmSum = -1);
  void SendMalformed(Clock::time_point now);
  void Traffic(Clock::time_point now);
  void Flush(Clock::time_point now);
  void MoveDueToLine(Clock::time_point now);
  void NoteWritten(std::size_t count);
  Clock::time_point NextWake(Clock::time_point now) const;
  Clock::time_point AfterFlash(Clock::time_point at, int micros);
};

namespace {

std::vector<uint8_t> CommandReply(uint8_t code, uint8_t status, uint16_t check) {
  return {kVendor, kSubCommandReply, code, status, static_cast<uint8_t>(check >> 8),
          static_cast<uint8_t>(check)};
}

void ConfigureRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  tcsetattr(fd, TCSANOW, &tio);
}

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

void SimReceiver::State::Send(const std::vector<uint8_t>& message, Clock::time_point at,
                              bool reply, int confirmStatus, int confirmSum) {
  if (options.faults.silent) return;
  std::mt19937& r = reply ? rng : trafficRng;
  std::vector<uint8_t> frame(2 * (message.size() + 2) + 2);
  frame.resize(FrameMessage(frame, message.data(), message.size()));
  if (options.faults.badCheckSequence > 0 && Chance(r) < options.faults.badCheckSequence) {
    confirmStatus = -1;  // the host will not take it
    confirmSum = -1;
    // Flip a check-sequence bit; keep clear of the flag and escape values.
    uint8_t& low = frame[frame.size() - 2] == kFlagByte ? frame[frame.size() - 3]
                                                        : frame[frame.size() - 2];
    low ^= (low ^ 0x01) == kFlagByte || (low ^ 0x01) == kControlEscape ? 0x02 : 0x01;
  }
  if (options.faults.noise) {
    std::vector<uint8_t> noise(1 + r() % 6);
    for (uint8_t& b : noise) {
      do b = static_cast<uint8_t>(r());
      while (b == kFlagByte || b == kControlEscape);
    }
    frame.insert(frame.begin(), noise.begin(), noise.end());  // the frame's flag ends it
  }
  scheduled.push_back({at, std::move(frame), reply, confirmStatus, confirmSum});
}

void SimReceiver::State::Reply(const std::vector<uint8_t>& message, Clock::time_point at,
                               int confirmStatus, int confirmSum) {
  const SimFaults& f = options.faults;
  if (f.dropReplies > 0 && Chance() < f.dropReplies) return;
  if (f.delayReplies > 0 && Chance() < f.delayReplies) at += std::chrono::milliseconds(f.delayMs);
  Send(message, at, true, confirmStatus, confirmSum);
  if (f.duplicateReplies > 0 && Chance() < f.duplicateReplies)
    Send(message, at, true, confirmStatus, confirmSum);
}

Clock::time_point SimReceiver::State::AfterFlash(Clock::time_point at, int micros) {
  if (micros <= 0) return at;
  std::lock_guard<std::mutex> hold(lock);
  stats.flashSeconds += micros * 1e-6;
  return at + std::chrono::microseconds(micros);
}

void SimReceiver::State::HandleCommand(const uint8_t* m, std::size_t length, Clock::time_point at) {
  if (length < 4) return;
  const uint8_t code = m[1];
  const uint8_t* p = m + 4;
  const std::size_t payload = length - 4;
  const auto address = [&] { return static_cast<uint32_t>(p[0] << 8 | p[1]) << 4; };
  const SimFaults& f = options.faults;
  {
    std::lock_guard<std::mutex> hold(lock);
    ++stats.commands;
  }
  ++sends;
  if (f.hangUpAfterCommands >= 0 && sends > static_cast<uint64_t>(f.hangUpAfterCommands)) {
    close(lineFd);  // the cable is pulled: the host sees a hang-up
    lineFd = -1;
    return;
  }
  if (at < quietUntil) return;  // still restarting
  const bool answer = f.answerEveryKth <= 1 || sends % static_cast<uint64_t>(f.answerEveryKth) == 0;

  switch (code) {
    case kCmdErase: {
      if (payload < 2) return;
      const uint32_t start = address();
      if (start < kWindowStart || start >= kWindowEnd) break;
      const uint32_t offset = (start - kWindowStart) / kBlock * kBlock;
      if (static_cast<int>(offset / kBlock) == f.neverEraseBlock) return;
      {
        std::lock_guard<std::mutex> hold(lock);
        std::fill_n(flash.begin() + offset, std::min<std::size_t>(kBlock, kWindowSize - offset), 0xFF);
      }
      if (answer) Reply(CommandReply(code, kOk, 0), AfterFlash(at, options.eraseMicros));
      return;
    }
    case kCmdWrite: {
      if (payload < 3 || payload < 3u + p[2]) return;
      const uint32_t start = address();
      const uint8_t count = p[2];
      {
        std::lock_guard<std::mutex> hold(lock);
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t a = start + i;
          if (a < kWindowStart || a >= kWindowEnd) continue;
          uint8_t stored = p[3 + i];
          if (f.corruptBytes > 0 && Chance() < f.corruptBytes) stored &= ~(1u << (rng() % 8));
          flash[a - kWindowStart] &= stored;  // NOR flash: a write only clears bits
          writtenEnd = std::max(writtenEnd, a - kWindowStart + 1);
        }
      }
      if (answer) Reply(CommandReply(code, kOk, 0), AfterFlash(at, options.writeMicros));
      return;
    }
    case kCmdRead: {
      if (payload < 3) return;
      const uint32_t start = address();
      const uint8_t count = p[2];
      std::vector<uint8_t> reply = {kVendor, kSubReadReply, p[0], p[1], 0, count};
      {
        std::lock_guard<std::mutex> hold(lock);
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t a = start + i;
          reply.push_back(a >= kWindowStart && a < kWindowEnd ? flash[a - kWindowStart] : 0xFF);
        }
      }
      if (!answer) return;
      if (f.unaskedApprovals) {
        // Just ahead of the read-back reply, so it reaches the host before
        // the host can have sent the confirm: nobody asked for it yet.
        uint16_t held = 0;
        {
          std::lock_guard<std::mutex> hold(lock);
          for (uint32_t i = 0; i < writtenEnd; ++i) held = static_cast<uint16_t>(held + flash[i]);
        }
        Send(CommandReply(kCmdConfirm, kOk, held), at, true);
      }
      Reply(reply, at);
      return;
    }
    case kCmdConfirm: {
      if (payload < 7) return;
      const uint32_t size = static_cast<uint32_t>(p[2] << 16 | p[3] << 8 | p[4]);
      const uint16_t expected = static_cast<uint16_t>(p[5] << 8 | p[6]);
      if (p[0] == kConfirmKey[0] && p[1] == kConfirmKey[1]) {
        uint16_t sum = 0;
        {
          std::lock_guard<std::mutex> hold(lock);
          const uint32_t held = std::min<uint32_t>(size, kWindowSize);
          if (f.disturbBeforeConfirm) {
            // The first byte with a bit to lose loses its lowest set bit.
            for (uint32_t i = 0; i < held; ++i)
              if (flash[i] != 0) {
                flash[i] = static_cast<uint8_t>(flash[i] & (flash[i] - 1));
                break;
              }
          }
          for (uint32_t i = 0; i < held; ++i) sum = static_cast<uint16_t>(sum + flash[i]);
        }
        const uint8_t status = f.confirmStatus >= 0                 ? static_cast<uint8_t>(f.confirmStatus)
                               : sum == expected || f.approveAnySum ? kOk
                                                                    : kChecksumFailure;
        if (!answer) return;
        {
          std::lock_guard<std::mutex> hold(lock);
          ++stats.confirms;
        }
        Reply(CommandReply(code, status, sum), at, status, sum);
        if (f.staleReplyBehindConfirm) Send(CommandReply(kCmdWrite, kOk, 0), at, true);
        return;
      }
      if (p[0] == kExpectedResetKey[0] && p[1] == kExpectedResetKey[1]) {
        if (f.ignoreReset) return;
        if (answer) Reply(CommandReply(code, kOk, 0), at);
        std::lock_guard<std::mutex> hold(lock);
        ++stats.resets;
        quietUntil = at + kResetQuiet;
        return;
      }
      {
        std::lock_guard<std::mutex> hold(lock);
        ++stats.badResetKeys;
      }
      break;
    }
    default: break;
  }
  // Anything the receiver cannot carry out is refused with a negative
  // acknowledgement, which never completes the updater's wait.
  if (answer) Reply({kVendor, kSubNack, 3, code, 0}, at);
}

void SimReceiver::State::HandleFrame(const uint8_t* frame, std::size_t length, Clock::time_point at) {
  const uint16_t check = static_cast<uint16_t>(frame[length - 2] | frame[length - 1] << 8);
  if (Crc16(frame, length - 2) != check) return;  // a damaged command is ignored
  if (frame[0] == kHostCommand) HandleCommand(frame, length - 2, at);
}

void SimReceiver::State::ReadHost(Clock::time_point now) {
  uint8_t buffer[512];
  for (;;) {
    const ssize_t got = read(lineFd, buffer, sizeof buffer);
    if (got <= 0) return;
    std::lock_guard<std::mutex> hold(lock);
    // The host's own time: from the last byte of a reply it was handed to the
    // first byte of what it sends next.
    if (replyEndValid) {
      stats.hostGapSeconds += std::chrono::duration<double>(now - lastReplyEnd).count();
      ++stats.hostGaps;
      replyEndValid = false;
    }
    for (ssize_t i = 0; i < got; ++i) {
      // On a paced line each byte arrives a byte time after the one before.
      Clock::time_point arrival = now;
      if (options.baud > 0) {
        inLineFree = std::max(inLineFree, now) + ByteTime();
        arrival = inLineFree;
      }
      inbound.emplace_back(arrival, buffer[i]);
      if (buffer[i] == kFlagByte) inboundFlags.push_back(arrival);
    }
    stats.bytesIn += static_cast<uint64_t>(got);
  }
}

// Vendor messages a sloppy firmware might send unasked: lengths that claim
// more than the message holds, empty and oversized records, short replies,
// read-chunk replies with counts the host must refuse, unknown sub-codes, and
// a run of bytes longer than any frame. None is a reply the host may take.
void SimReceiver::State::SendMalformed(Clock::time_point now) {
  std::mt19937& r = trafficRng;
  const auto byte = [&r] { return static_cast<uint8_t>(r()); };
  const auto bytes = [&](std::vector<uint8_t>& m, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) m.push_back(byte());
  };
  std::vector<uint8_t> m = {kVendor};
  switch (r() % 9) {
    case 0: {  // records claiming more than is there (a length byte of 0 claims 255)
      m.insert(m.end(), {kSubRecords, static_cast<uint8_t>(r() % 2 ? 0 : 10 + r() % 240),
                         static_cast<uint8_t>(r() % 32)});
      bytes(m, r() % 8);
      break;
    }
    case 1: {  // one record of more than 85 data bytes, then empty ones
      const uint8_t k = static_cast<uint8_t>(86 + r() % 160);
      m.insert(m.end(), {kSubRecords, static_cast<uint8_t>(k + 1), byte()});
      bytes(m, k);
      m.insert(m.end(), {1, 12, 1, 30});
      break;
    }
    case 2: {  // tuner and battery records too short for their fields
      const uint8_t tuner = static_cast<uint8_t>(r() % 28), battery = static_cast<uint8_t>(r() % 5);
      m.insert(m.end(), {kSubRecords, static_cast<uint8_t>(tuner + 1), 30});
      bytes(m, tuner);
      m.insert(m.end(), {static_cast<uint8_t>(battery + 1), 12});
      bytes(m, battery);
      break;
    }
    case 3: {  // acknowledgement claiming more than is there
      m.insert(m.end(), {r() % 2 ? kSubAck : kSubNack, static_cast<uint8_t>(r() % 4 ? 0 : 5 + r() % 250)});
      bytes(m, r() % 4);
      break;
    }
    case 4: {  // command reply too short to say what it answers
      m.push_back(kSubCommandReply);
      bytes(m, 1 + r() % 3);
      break;
    }
    case 5: {  // read-chunk replies the host must refuse
      m.push_back(kSubReadReply);
      const unsigned kind = r() % 3;
      if (kind == 0) {
        bytes(m, 1 + r() % 3);  // no count byte
        break;
      }
      bytes(m, 3);
      const uint8_t n = kind == 1 ? static_cast<uint8_t>(r() % 2 ? 0 : 140 + r() % 116)
                                  : static_cast<uint8_t>(6 + r() % 134);
      m.push_back(n);
      bytes(m, kind == 1 ? r() % 300 : r() % n);  // with a count of 1 to 139, fewer bytes than it
      break;
    }
    case 6: {  // a sub-code nobody knows
      uint8_t sub;
      do sub = byte();
      while (sub == kSubRecords || sub == kSubReadReply || sub == kSubCommandReply);
      m.push_back(sub);
      bytes(m, 1 + r() % 40);
      break;
    }
    case 7: {  // a random record walk
      m.push_back(kSubRecords);
      bytes(m, 1 + r() % 300);
      break;
    }
    default: {  // more than the 4 KB a frame may hold, without a flag
      std::vector<uint8_t> run(kRxBufferSize + 1 + r() % 512);
      for (uint8_t& b : run) {
        do b = byte();
        while (b == kFlagByte || b == kControlEscape);
      }
      scheduled.push_back({now, std::move(run), false});
      return;
    }
  }
  Send(m, now, false);
}

void SimReceiver::State::Traffic(Clock::time_point now) {
  if (trafficRestart.exchange(false)) {
    nextSecond = now;
    firstFramePending = true;
    std::lock_guard<std::mutex> hold(lock);
    stats.firstFrameSent = {};
  }
  if (!trafficOn.load()) {
    // Switched off: the rest of the second's frames are never sent.
    if (trafficWasOn) std::erase_if(scheduled, [](const Pending& p) { return !p.reply; });
    trafficWasOn = false;
    return;
  }
  trafficWasOn = true;
  if (now < nextSecond || now < quietUntil) return;
  const auto period = 1000ms / std::max(1, options.trafficScale);
  // Seconds keep their beat (a late one does not push the next one later),
  // and their frames are spread over the second as a receiver's are, so a
  // listener of one second always hears some of them.
  nextSecond = nextSecond + period > now ? nextSecond + period : now + period;
  const auto at = [&](int tenths) { return now + period * tenths / 10; };
  ++second;
  if (options.faults.malformedMessages > 0 && Chance(trafficRng) < options.faults.malformedMessages)
    SendMalformed(now);
  if (!capture.empty()) {
    // One second of the recording: from one heartbeat to the next.
    std::size_t count = 0;
    for (std::size_t i = captureNext; count < capture.size(); i = (i + 1) % capture.size()) {
      ++count;
      if (capture[(i + 1) % capture.size()][1] == 0x00) break;
    }
    for (std::size_t sent = 0; sent < count; ++sent) {
      const std::vector<uint8_t>& frame = capture[captureNext];
      const auto due = now + period * static_cast<long>(sent) / static_cast<long>(count);
      if (!options.faults.silent) scheduled.push_back({due, frame, false});
      captureNext = (captureNext + 1) % capture.size();
    }
    return;
  }
  const uint16_t stamp = static_cast<uint16_t>(second);
  Send({0x00, 0x81, 0x41, static_cast<uint8_t>(stamp), static_cast<uint8_t>(stamp >> 8), 0, 0}, now,
       false);  // heartbeat: GPS valid, UAT initialised
  std::vector<uint8_t> ownship(28, 0);
  ownship[0] = 0x0A;
  const char callSign[] = "VARNOK  ";
  std::memcpy(ownship.data() + 19, callSign, 8);
  Send(ownship, at(3), false);
  std::vector<uint8_t> traffic = ownship;
  traffic[0] = 0x14;
  traffic[2] = static_cast<uint8_t>(0xA0 + second % 16);
  Send(traffic, at(6), false);
  if (second % 5 == 0) {
    std::vector<uint8_t> records = {kVendor, kSubRecords, 6, 12, 0x0E, 0x10, 5, 1, 3};
    records.insert(records.end(), {29, 30});
    for (int i = 0; i < 7; ++i) {
      const uint32_t v = second * 100u + static_cast<uint32_t>(i);
      records.insert(records.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                     static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
    }
    records.insert(records.end(), {6, 13, '1', '.', '6', '.', '3'});
    Send(records, at(8), false);
  }
  if (second % 7 == 0) Send({kVendor, kSubAck, 3, 0x41, 0x00}, at(9), false);
}

void SimReceiver::State::MoveDueToLine(Clock::time_point now) {
  std::stable_sort(scheduled.begin(), scheduled.end(),
                   [](const Pending& a, const Pending& b) { return a.due < b.due; });
  std::size_t due = 0;
  for (; due < scheduled.size() && scheduled[due].due <= now; ++due) {
    const Pending& p = scheduled[due];
    // Traffic of a second already begun stops with the switch, like the rest.
    if (!p.reply && !trafficOn.load()) continue;
    if (p.confirmStatus >= 0) {
      std::lock_guard<std::mutex> hold(lock);
      stats.lastConfirmStatus = p.confirmStatus;
      stats.lastConfirmSum = p.confirmSum;
    }
    // A frame starts when it is due or when the line has sent what it holds,
    // then takes one byte time a byte. Timing from the model, not from when
    // this thread woke, keeps the receiver's own lateness off the line.
    const Clock::time_point start = std::max(outLineFree, p.due);
    if (p.reply && start > p.due) {
      std::lock_guard<std::mutex> hold(lock);
      stats.lineWaitSeconds += std::chrono::duration<double>(start - p.due).count();
    }
    Clock::time_point done = start;
    for (std::size_t i = 0; i < p.bytes.size(); ++i) {
      done += ByteTime();
      const bool end = i + 1 == p.bytes.size() && p.bytes[i] == kFlagByte;
      outLine.push_back({done, p.bytes[i],
                         static_cast<uint8_t>((p.reply ? kReplyByte : 0) | (end ? kFrameEnd : 0))});
    }
    outLineFree = done;
  }
  scheduled.erase(scheduled.begin(), scheduled.begin() + static_cast<std::ptrdiff_t>(due));
}

// Called with `lock` held.
void SimReceiver::State::NoteWritten(std::size_t count) {
  const Clock::time_point written = Clock::now();
  uint64_t replyBytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const OutByte& b = outLine[i];
    replyBytes += (b.marks & kReplyByte) != 0;
    if (!(b.marks & kFrameEnd)) continue;
    if (b.marks & kReplyByte) {
      lastReplyEnd = written;
      replyEndValid = true;
      stats.lateSeconds += std::chrono::duration<double>(written - b.done).count();
    } else if (firstFramePending) {
      stats.firstFrameSent = written;
      firstFramePending = false;
    }
  }
  stats.bytesOut += count;
  stats.replyBytesOut += replyBytes;
}

void SimReceiver::State::Flush(Clock::time_point now) {
  MoveDueToLine(now);
  if (outLine.empty() || lineFd < 0) return;
  // Hand over every byte whose time has come, in one write.
  uint8_t chunk[1024];
  std::size_t count = 0;
  while (count < outLine.size() && count < sizeof chunk && outLine[count].done <= now) {
    chunk[count] = outLine[count].value;
    ++count;
  }
  if (count == 0) return;
  // Held across the write, so whoever has read these bytes finds them counted.
  std::unique_lock<std::mutex> hold(lock);
  const ssize_t written = write(lineFd, chunk, count);
  lineFull = written < static_cast<ssize_t>(count);
  if (written <= 0) return;
  NoteWritten(static_cast<std::size_t>(written));
  hold.unlock();
  outLine.erase(outLine.begin(), outLine.begin() + written);
}

Clock::time_point SimReceiver::State::NextWake(Clock::time_point now) const {
  Clock::time_point next = now + 1s;
  if (trafficOn.load()) next = std::min(next, std::max(nextSecond, quietUntil));
  if (!inboundFlags.empty()) next = std::min(next, inboundFlags.front());
  for (const Pending& p : scheduled) next = std::min(next, p.due);
  // A full host side wakes the receiver by POLLOUT instead.
  if (!outLine.empty() && !lineFull) next = std::min(next, outLine.front().done);
  return std::max(next, now);
}

void SimReceiver::State::Run() {
#if defined(__linux__)
  // Wake within microseconds of a byte's time, not the default 50.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  nextSecond = Clock::now() + 20ms;
  while (!stop.load()) {
    Clock::time_point now = Clock::now();
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(NextWake(now) - now);
    const short lineEvents = static_cast<short>(POLLIN | (lineFull ? POLLOUT : 0));
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {lineFd, lineEvents, 0}};
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                           static_cast<long>(wait.count() % 1'000'000'000)};
    ppoll(fds, lineFd >= 0 ? 2 : 1, &timeout, nullptr);
    if (stop.load()) break;
    if (fds[0].revents & POLLIN) {
      uint8_t drain[16];
      while (read(wake[0], drain, sizeof drain) > 0) {
      }
    }
    now = Clock::now();
    if (lineFd >= 0 && (fds[1].revents & POLLOUT)) lineFull = false;
    if (lineFd >= 0 && (fds[1].revents & POLLIN)) ReadHost(now);
    while (!inbound.empty() && inbound.front().first <= now) {
      const auto [at, b] = inbound.front();
      inbound.pop_front();
      if (const std::size_t length = DeframerFeed(deframer, b))
        HandleFrame(deframer.buffer.data(), length, at);
    }
    while (!inboundFlags.empty() && inboundFlags.front() <= now) inboundFlags.pop_front();
    if (lineFd < 0) {
      scheduled.clear();
      outLine.clear();
      continue;
    }
    Traffic(now);
    Flush(now);
  }
}

SimReceiver::SimReceiver(SimOptions options) : options_(std::move(options)) {
  // An older firmware: neither the image nor erased flash.
  for (std::size_t i = 0; i < keptFlash_.size(); ++i) keptFlash_[i] = static_cast<uint8_t>(i * 31 + 7);
}

SimReceiver::~SimReceiver() { Stop(); }

namespace {

bool Launch(std::unique_ptr<SimReceiver::State>& state, const SimOptions& options,
            const std::array<uint8_t, kWindowSize>& kept, int lineFd, int slaveFd) {
  state = std::make_unique<SimReceiver::State>(options);
  state->lineFd = lineFd;
  state->slaveFd = slaveFd;
  if (pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  state->flash = kept;
  if (!options.captureFile.empty()) {
    std::ifstream in(options.captureFile, std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
    state->capture = SplitFrames(stream);
    if (state->capture.empty()) return false;
  }
  state->thread = std::thread([s = state.get()] { s->Run(); });
  return true;
}

}  // namespace

bool SimReceiver::Start() {
  Stop();
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    if (master >= 0) close(master);
    return false;
  }
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    close(master);
    return false;
  }
  ConfigureRaw(slave);
  devicePath_ = name;
  return Launch(state_, options_, keptFlash_, master, slave);
}

bool SimReceiver::Attach(const std::string& device) {
  Stop();
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ConfigureRaw(fd);
  devicePath_ = device;
  return Launch(state_, options_, keptFlash_, fd, -1);
}

void SimReceiver::Stop() {
  if (!state_) return;
  state_->stop.store(true);
  const uint8_t wake = 1;
  (void)!write(state_->wake[1], &wake, 1);
  if (state_->thread.joinable()) state_->thread.join();
  for (int fd : {state_->lineFd, state_->slaveFd, state_->wake[0], state_->wake[1]})
    if (fd >= 0) close(fd);
  // The flash survives a pulled cable; keep it for the next Start().
  keptFlash_ = state_->flash;
  state_.reset();
}

void SimReceiver::HangUp() { Stop(); }

std::vector<uint8_t> SimReceiver::Flash() const {
  if (!state_) return std::vector<uint8_t>(keptFlash_.begin(), keptFlash_.end());
  std::lock_guard<std::mutex> hold(state_->lock);
  return std::vector<uint8_t>(state_->flash.begin(), state_->flash.end());
}

bool SimReceiver::HoldsImage(std::span<const uint8_t> image) const {
  const std::vector<uint8_t> flash = Flash();
  return image.size() <= flash.size() && std::equal(image.begin(), image.end(), flash.begin());
}

void SimReceiver::SetFlash(uint8_t value) {
  keptFlash_.fill(value);
  if (!state_) return;
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->flash.fill(value);
}

SimStats SimReceiver::Stats() const {
  if (!state_) return {};
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->stats;
}

void SimReceiver::SetTraffic(bool on) {
  options_.traffic = on;
  if (!state_) return;
  state_->trafficOn.store(on);
  if (on) state_->trafficRestart.store(true);
  const uint8_t wake = 1;
  (void)!write(state_->wake[1], &wake, 1);
}

}  // namespace sim
