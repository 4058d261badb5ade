// The simulated Varnok receiver: one thread that reads the updater's commands
// from a pseudo-terminal, has the command model carry them out over its flash,
// and streams traffic unasked, over a line paced like a UART when asked. The
// parts live in command_model, paced_line, traffic and malformed_messages.
#include "sim/sim_receiver.h"

#include <fcntl.h>
#include <poll.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "link/frame_codec.h"
#include "sim/command_model.h"
#include "sim/paced_line.h"
#include "sim/sim_wire.h"
#include "sim/traffic.h"

namespace sim {

using namespace std::chrono_literals;

struct SimReceiver::State {
  SimOptions options;
  int lineFd = -1;   // the master side (or the attached tty)
  int slaveFd = -1;  // held open so the updater's closes never hang up the line
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stop{false};

  SimShared shared;   // stats and (in the model) the flash, read by other threads
  Deframer deframer;  // the receiver's own, apart from the updater's
  PacedLine line;
  CommandModel model;
  TrafficSource traffic;

  explicit State(const SimOptions& o)
      : options(o), line(options, shared), model(options, shared, line), traffic(options, shared, line) {}

  void Run();
  void HandleFrame(const uint8_t* frame, std::size_t length, Clock::time_point at);
};

namespace {

void ConfigureRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  tcsetattr(fd, TCSANOW, &tio);
}

}  // namespace

void SimReceiver::State::HandleFrame(const uint8_t* frame, std::size_t length, Clock::time_point at) {
  const uint16_t check = static_cast<uint16_t>(frame[length - 2] | frame[length - 1] << 8);
  if (Crc16(frame, length - 2) != check) return;  // a damaged command is ignored
  if (frame[0] != kHostCommand) return;
  if (model.Handle(frame, length - 2, at) == CommandModel::Effect::kHangUp) {
    close(lineFd);  // the cable is pulled: the host sees a hang-up
    lineFd = -1;
  }
}

void SimReceiver::State::Run() {
#if defined(__linux__)
  // Wake within microseconds of a byte's time, not the default 50.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  traffic.StartAt(Clock::now() + 20ms);
  while (!stop.load()) {
    Clock::time_point now = Clock::now();
    const Clock::time_point next =
        std::max(line.NextWake(traffic.NextWake(now + 1s, model.QuietUntil())), now);
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
    const short lineEvents = static_cast<short>(POLLIN | (line.Full() ? POLLOUT : 0));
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
    if (lineFd >= 0 && (fds[1].revents & POLLOUT)) line.NotFull();
    if (lineFd >= 0 && (fds[1].revents & POLLIN)) line.ReadHost(lineFd, now);
    line.DeliverArrived(now, [this](Clock::time_point at, uint8_t b) {
      if (const std::size_t length = DeframerFeed(deframer, b))
        HandleFrame(deframer.buffer.data(), length, at);
    });
    if (lineFd < 0) {
      line.Clear();
      continue;
    }
    traffic.Tick(now, model.QuietUntil());
    line.Flush(lineFd, now, traffic.On());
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
  state->model.flash = kept;
  if (!options.captureFile.empty() && !state->traffic.LoadCapture(options.captureFile)) return false;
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
  keptFlash_ = state_->model.flash;
  state_.reset();
}

void SimReceiver::HangUp() { Stop(); }

std::vector<uint8_t> SimReceiver::Flash() const {
  if (!state_) return std::vector<uint8_t>(keptFlash_.begin(), keptFlash_.end());
  std::lock_guard<std::mutex> hold(state_->shared.lock);
  return std::vector<uint8_t>(state_->model.flash.begin(), state_->model.flash.end());
}

bool SimReceiver::HoldsImage(std::span<const uint8_t> image) const {
  const std::vector<uint8_t> flash = Flash();
  return image.size() <= flash.size() && std::equal(image.begin(), image.end(), flash.begin());
}

void SimReceiver::SetFlash(uint8_t value) {
  keptFlash_.fill(value);
  if (!state_) return;
  std::lock_guard<std::mutex> hold(state_->shared.lock);
  state_->model.flash.fill(value);
}

void SimReceiver::SetFlash(std::span<const uint8_t> bytes, std::size_t at) {
  const std::size_t n = at < kWindowSize ? std::min(bytes.size(), kWindowSize - at) : 0;
  std::copy_n(bytes.begin(), n, keptFlash_.begin() + static_cast<std::ptrdiff_t>(at));
  if (!state_) return;
  std::lock_guard<std::mutex> hold(state_->shared.lock);
  std::copy_n(bytes.begin(), n, state_->model.flash.begin() + static_cast<std::ptrdiff_t>(at));
}

SimStats SimReceiver::Stats() const {
  if (!state_) return {};
  std::lock_guard<std::mutex> hold(state_->shared.lock);
  return state_->shared.stats;
}

void SimReceiver::SetTraffic(bool on) {
  options_.traffic = on;
  if (!state_) return;
  state_->traffic.Switch(on);
  const uint8_t wake = 1;
  (void)!write(state_->wake[1], &wake, 1);
}

}  // namespace sim
