// Test helper: a pseudo-terminal pair on which the test plays the receiver.
#include "support/pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/port_names.h"
#include "protocol/message_decoder.h"
#include "protocol/messages.h"

namespace test {
namespace {

constexpr std::size_t kPeerMapSize = kPortCount;
// Guards g_portPaths, which lookups through PeerPortName read while a test may be mapping or
// clearing ports.
std::mutex g_mapLock;
std::array<std::string, kPeerMapSize> g_portPaths;

// Finds no port for a number out of range, one with no peer mapped, or a path that does not fit:
// snprintf returns the length it needed, so a result of `size` or more means the name was cut
// short.
bool PeerPortName(int number, char* name, std::size_t size) {
  std::lock_guard<std::mutex> hold(g_mapLock);
  if (number < 0 || number >= static_cast<int>(kPeerMapSize) || g_portPaths[number].empty()) return false;
  const int written = std::snprintf(name, size, "%s", g_portPaths[number].c_str());
  return written > 0 && static_cast<std::size_t>(written) < size;
}

// Reads errno, so it has to run before any cleanup such as close(), which may overwrite it.
std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

PtyPeer::PtyPeer() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    error_ = Failed("posix_openpt");
    return;
  }
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    error_ = Failed("preparing the pseudo-terminal");
    close(master);
    return;
  }
  // Close-on-exec keeps this descriptor out of programs the test starts.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) {
    error_ = Failed("opening the slave");
    close(master);
    return;
  }
  // Raw at once: until the updater configures the line, an echoing slave
  // would send the test's own bytes back to it.
  termios tio{};
  if (tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    (void)tcsetattr(slave, TCSANOW, &tio);
  }
  (void)fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // Set only once every step has succeeded, so Ok() stays false after an early return.
  master_ = master;
  slave_ = slave;
  path_ = name;
}

PtyPeer::~PtyPeer() {
  HangUp();
  if (slave_ >= 0) close(slave_);
}

// The master does not block, so a write may take only part of the bytes or none; the loop goes on
// from `sent`, waiting up to 100 ms at a time for room. Any other error drops the rest silently,
// as does a peer already hung up.
void PtyPeer::SendBytes(const std::vector<uint8_t>& bytes) {
  std::size_t sent = 0;
  while (master_ >= 0 && sent < bytes.size()) {
    const ssize_t done = write(master_, bytes.data() + sent, bytes.size() - sent);
    if (done > 0) {
      sent += static_cast<std::size_t>(done);
    } else if (done < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd out{master_, POLLOUT, 0};
      (void)poll(&out, 1, 100);
    } else {
      return;
    }
  }
}

void PtyPeer::SendMessage(const std::vector<uint8_t>& message) {
  // Room for the worst case: each message byte and both check bytes stuffed into two, plus two
  // flags. A 4-byte message gets 14 bytes, then shrinks to what was written.
  std::vector<uint8_t> frame(2 * (message.size() + 2) + 2);
  frame.resize(FrameMessage(frame, message.data(), message.size()));
  SendBytes(frame);
}

// One read can complete several frames, which queue in pending_ for later calls; a frame cut off
// by the timeout stays in deframer_ and is finished by the next call.
std::optional<SentFrame> PtyPeer::NextFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.empty() && master_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd in{master_, POLLIN, 0};
    if (poll(&in, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t chunk[256];
    const ssize_t got = read(master_, chunk, sizeof chunk);
    for (ssize_t i = 0; i < got; ++i) {
      const std::size_t length = DeframerFeed(deframer_, chunk[i]);
      if (length == 0) continue;
      SentFrame frame;
      // `length` counts the two check bytes, low byte first. For a 7-byte heartbeat ending in B3
      // 8B it is 9, the message is the first 7 bytes and the check is 0x8BB3.
      frame.message.assign(deframer_.buffer.begin(), deframer_.buffer.begin() + (length - 2));
      const uint16_t check =
          static_cast<uint16_t>(deframer_.buffer[length - 2] | deframer_.buffer[length - 1] << 8);
      frame.checkOk = Crc16(frame.message.data(), frame.message.size()) == check;
      pending_.push_back(std::move(frame));
    }
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  if (pending_.empty()) return std::nullopt;
  SentFrame frame = std::move(pending_.front());
  pending_.pop_front();
  return frame;
}

// Resetting master_ makes a second call, or the destructor's, do nothing.
void PtyPeer::HangUp() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

// The path is copied, and earlier mappings of other numbers stay in force.
void MapPortToPeer(int number, const PtyPeer& peer) {
  {
    std::lock_guard<std::mutex> hold(g_mapLock);
    if (number >= 0 && number < static_cast<int>(kPeerMapSize)) g_portPaths[number] = peer.DevicePath();
  }
  SetPortNameTable(PeerPortName);
}

void ClearPortMap() {
  SetPortNameTable(nullptr);
  std::lock_guard<std::mutex> hold(g_mapLock);
  g_portPaths = {};
}

// thread_ is the last member declared, so the lock, the condition and the frame list exist before
// Run can touch them.
PtyResponder::PtyResponder(PtyPeer& peer, Answer answer)
    : peer_(peer), answer_(std::move(answer)), thread_([this] { Run(); }) {}

// An answer already running is finished before the join returns; the peer must outlive this
// object.
PtyResponder::~PtyResponder() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  thread_.join();
}

void PtyResponder::Run() {
  for (int index = 1;; ++index) {
    std::optional<SentFrame> frame;
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (stop_) return;
      }
      // Short polls so that the destructor is not kept waiting.
      frame = peer_.NextFrame(std::chrono::milliseconds(10));
      if (frame) break;
      // NextFrame returns at once when the master is closed, so without this sleep the loop would
      // spin.
      if (!peer_.Ok()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Kept before it is answered: once the updater has its reply, the test
    // finds every frame that led to it.
    {
      std::lock_guard<std::mutex> hold(lock_);
      frames_.push_back(*frame);
      arrived_.notify_all();
    }
    // Called without lock_, so an answer may itself call Frames().
    if (answer_) answer_(peer_, *frame, index);
  }
}

std::vector<SentFrame> PtyResponder::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  arrived_.wait_for(hold, timeout, [&] { return frames_.size() >= count; });
  return frames_;
}

std::vector<SentFrame> PtyResponder::Frames() {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_;
}

// The check goes high byte first, unlike the frame's own: 0x1234 is sent as 12 34.
std::vector<uint8_t> CommandReply(uint8_t code, uint8_t status, uint16_t check) {
  return {kVendorMessageId,           kSubCommandReply, code, status, static_cast<uint8_t>(check >> 8),
          static_cast<uint8_t>(check)};
}

// `count` is sent as given, not taken from data.size(), so the two may disagree. Bytes 2 to 4 stay
// zero.
std::vector<uint8_t> ReadChunkReply(uint8_t count, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> message(6 + data.size());
  message[0] = kVendorMessageId;
  message[1] = kSubReadChunkReply;
  message[5] = count;
  std::copy(data.begin(), data.end(), message.begin() + 6);
  return message;
}

}  // namespace test
