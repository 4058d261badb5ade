// The simulated Varnok receiver on POSIX systems: one thread that reads the
// updater's commands from a pseudo-terminal (or a given tty), has the command
// model carry them out over its flash, and streams traffic unasked, over a
// line paced like a UART when asked. The parts live in command_model,
// paced_line, traffic and malformed_messages; sim/sim_receiver.cpp has what
// every platform shares.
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

#include "sim/receiver_core.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

struct State : ReceiverCore {
  using ReceiverCore::ReceiverCore;

  int lineFd = -1;   // the master side (or the attached tty)
  int slaveFd = -1;  // held open so the updater's closes never hang up the line
  int wake[2] = {-1, -1};

  void Run();
  void Wake() override {
    const uint8_t byte = 1;
    (void)!write(wake[1], &byte, 1);
  }
  void ReleaseLine() override {
    for (int* fd : {&lineFd, &slaveFd, &wake[0], &wake[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
};

void ConfigureRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  tcsetattr(fd, TCSANOW, &tio);
}

void State::Run() {
#if defined(__linux__)
  // Wake within microseconds of a byte's time, not the default 50.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  traffic.StartAt(Clock::now() + 20ms);
  while (!stop.load()) {
    Clock::time_point now = Clock::now();
    const Clock::time_point next = std::max(line.NextWake(traffic.NextWake(now + 1s, model.QuietUntil())), now);
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
    const short lineEvents = static_cast<short>(POLLIN | (line.Full() ? POLLOUT : 0));
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {lineFd, lineEvents, 0}};
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                           static_cast<long>(wait.count() % 1'000'000'000)};
    ppoll(fds, lineFd >= 0 ? 2 : 1, &timeout, nullptr);
    if (stop.load()) break;
    if (fds[0].revents & POLLIN) {
      uint8_t drain[16];
      while (read(wake[0], drain, sizeof drain) > 0) {}
    }
    now = Clock::now();
    if (lineFd >= 0 && (fds[1].revents & POLLOUT)) line.NotFull();
    if (lineFd >= 0 && (fds[1].revents & POLLIN)) line.ReadHost(lineFd, now);
    line.DeliverArrived(now, [this](Clock::time_point at, uint8_t b) {
      const std::size_t length = DeframerFeed(deframer, b);
      if (length != 0 && HandleFrame(deframer.buffer.data(), length, at)) {
        close(lineFd);  // the cable is pulled: the host sees a hang-up
        lineFd = -1;
      }
    });
    if (lineFd < 0) {
      line.Clear();
      continue;
    }
    traffic.Tick(now, model.QuietUntil());
    line.Flush(lineFd, now, traffic.On());
  }
}

// Starts the receiver's thread on the line; on failure the line is let go
// and no receiver runs.
bool Launch(std::unique_ptr<ReceiverCore>& running, const SimOptions& options,
            const std::array<uint8_t, kWindowSize>& kept, int lineFd, int slaveFd) {
  auto state = std::make_unique<State>(options);
  state->lineFd = lineFd;
  state->slaveFd = slaveFd;
  state->model.flash = kept;
  if (pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0 ||
      (!options.captureFile.empty() && !state->traffic.LoadCapture(options.captureFile))) {
    state->ReleaseLine();
    return false;
  }
  state->thread = std::thread([s = state.get()] { s->Run(); });
  running = std::move(state);
  return true;
}

}  // namespace

bool SimReceiver::Start() {
  Stop();
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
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

}  // namespace sim
