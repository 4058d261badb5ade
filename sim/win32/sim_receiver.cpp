// The simulated Varnok receiver on Windows, which has no pseudo-terminals: the
// same receiver as on POSIX systems (the command model, the paced line and the
// traffic), on the serial line inside the process (link/in_process_line.h).
// DevicePath() is that line's name, which SerialOpen opens.
#include "sim/sim_receiver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "link/frame_codec.h"
#include "link/in_process_line.h"
#include "sim/command_model.h"
#include "sim/paced_line.h"
#include "sim/sim_wire.h"
#include "sim/traffic.h"

namespace sim {

using namespace std::chrono_literals;

struct SimReceiver::State {
  SimOptions options;
  bool pluggedIn = true;  // receiver's thread only: false once the model has pulled the cable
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

void SimReceiver::State::HandleFrame(const uint8_t* frame, std::size_t length, Clock::time_point at) {
  const uint16_t check = static_cast<uint16_t>(frame[length - 2] | frame[length - 1] << 8);
  if (Crc16(frame, length - 2) != check) return;  // a damaged command is ignored
  if (frame[0] != kHostCommand) return;
  if (model.Handle(frame, length - 2, at) == CommandModel::Effect::kHangUp) {
    InProcessLinePullOut();  // the cable is pulled: the host sees a hang-up
    pluggedIn = false;
  }
}

void SimReceiver::State::Run() {
  traffic.StartAt(Clock::now() + 20ms);
  uint8_t buffer[512];
  while (!stop.load()) {
    Clock::time_point now = Clock::now();
    const Clock::time_point next = std::max(line.NextWake(traffic.NextWake(now + 1s, model.QuietUntil())), now);
    const std::size_t got = InProcessLineReceive(buffer, sizeof buffer, next);
    if (stop.load()) break;
    now = Clock::now();
    if (got > 0) line.TakeHost(buffer, got, now);
    line.DeliverArrived(now, [this](Clock::time_point at, uint8_t b) {
      if (const std::size_t length = DeframerFeed(deframer, b)) HandleFrame(deframer.buffer.data(), length, at);
    });
    if (!pluggedIn) {
      line.Clear();
      continue;
    }
    traffic.Tick(now, model.QuietUntil());
    line.FlushTo(now, traffic.On(), [](const uint8_t* bytes, std::size_t count) {
      InProcessLineSend(bytes, count);
      return static_cast<std::ptrdiff_t>(count);
    });
  }
}

SimReceiver::SimReceiver(SimOptions options) : options_(std::move(options)) {
  // An older firmware: neither the image nor erased flash.
  for (std::size_t i = 0; i < keptFlash_.size(); ++i) keptFlash_[i] = static_cast<uint8_t>(i * 31 + 7);
}

SimReceiver::~SimReceiver() { Stop(); }

bool SimReceiver::Start() {
  Stop();
  state_ = std::make_unique<State>(options_);
  state_->model.flash = keptFlash_;
  if (!options_.captureFile.empty() && !state_->traffic.LoadCapture(options_.captureFile)) {
    state_.reset();
    return false;
  }
  devicePath_ = kInProcessLineName;
  InProcessLinePlugIn();
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
  return true;
}

bool SimReceiver::Attach(const std::string&) { return false; }  // no tty devices here

void SimReceiver::Stop() {
  if (!state_) return;
  state_->stop.store(true);
  InProcessLineWake();
  if (state_->thread.joinable()) state_->thread.join();
  InProcessLinePullOut();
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
  InProcessLineWake();
}

}  // namespace sim
