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

namespace {

struct State : ReceiverCore {
  using ReceiverCore::ReceiverCore;

  bool pluggedIn = true;  // receiver's thread only: false once the model has pulled the cable

  void Run();
  void Wake() override { InProcessLineWake(); }
  void ReleaseLine() override { InProcessLinePullOut(); }
};

void State::Run() {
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

}  // namespace

bool SimReceiver::Start() {
  Stop();
  auto state = std::make_unique<State>(options_);
  state->model.flash = keptFlash_;
  if (!options_.captureFile.empty() && !state->traffic.LoadCapture(options_.captureFile)) return false;
  devicePath_ = kInProcessLineName;
  InProcessLinePlugIn();
  state->thread = std::thread([s = state.get()] { s->Run(); });
  state_ = std::move(state);
  return true;
}

bool SimReceiver::Attach(const std::string&) { return false; }  // no tty devices here

}  // namespace sim
