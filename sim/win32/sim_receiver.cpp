// The simulated Varnok receiver on Windows, which has no pseudo-terminals: the
// same receiver as on POSIX systems (the command model, the paced line and the
// traffic), on the serial line inside the process (link/in_process_line.h).
// DevicePath() is that line's name, which SerialOpen opens.
#include "sim/sim_receiver.h"

#include <algorithm>
#include <chrono>

#include "link/in_process_line.h"
#include "sim/receiver_core.h"

namespace sim {

using namespace std::chrono_literals;

struct SimReceiver::State : ReceiverCore {
  using ReceiverCore::ReceiverCore;

  bool pluggedIn = true;  // receiver's thread only: false once the model has pulled the cable

  void Run();
};

ReceiverCore& CoreOf(SimReceiver::State& state) { return state; }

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
      const std::size_t length = DeframerFeed(deframer, b);
      if (length != 0 && HandleFrame(deframer.buffer.data(), length, at)) {
        InProcessLinePullOut();  // the cable is pulled: the host sees a hang-up
        pluggedIn = false;
      }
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

void SimReceiver::SetTraffic(bool on) {
  options_.traffic = on;
  if (!state_) return;
  state_->traffic.Switch(on);
  InProcessLineWake();
}

}  // namespace sim
