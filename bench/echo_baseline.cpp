// The echo baseline over a pseudo-terminal, timed as the simulated receiver
// times the host's gaps.
#include "bench/echo_baseline.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "bench/figures.h"
#include "link/frame_codec.h"

namespace bench {

// The same pseudo-terminal path with nothing behind it: a thread that echoes
// what it reads, timed as the receiver times the host's gaps (from its write
// to the wake-up that brings the answer). What a host doing no work at all
// costs on this machine, to set the host gaps above against. With `handOff`
// the reading thread wakes a second one to write the answer, as the
// updater's reader wakes its worker.
std::vector<double> EchoRoundTrips(int samples, std::chrono::microseconds idle, bool handOff) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) return {};
  const int slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) return {};
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);

  std::mutex lock;
  std::condition_variable arrived;
  std::size_t pending = 0;  // bytes handed to the writer; SIZE_MAX: stop
  uint8_t handed[64];
  std::thread writer([&] {
    if (!handOff) return;
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      arrived.wait(hold, [&] { return pending != 0; });
      if (pending == SIZE_MAX) return;
      (void)!write(slave, handed, pending);
      pending = 0;
    }
  });
  std::thread echo([&] {
    // As the updater's reader asks for, and likewise without insisting.
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    uint8_t bytes[64];
    for (;;) {
      pollfd port{slave, POLLIN, 0};
      if (poll(&port, 1, -1) < 0) continue;
      const ssize_t got = read(slave, bytes, sizeof bytes);
      if (got <= 0) continue;
      if (bytes[0] == 'q') return;
      if (!handOff) {
        (void)!write(slave, bytes, static_cast<std::size_t>(got));
        continue;
      }
      std::unique_lock<std::mutex> hold(lock);
      std::memcpy(handed, bytes, static_cast<std::size_t>(got));
      pending = static_cast<std::size_t>(got);
      hold.unlock();
      arrived.notify_all();
    }
  });

  std::vector<double> trips;
  uint8_t bytes[64] = {kFlagByte, 1, 2, 3, 4, 5, 6, 7, 8, kFlagByte};
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(idle);
    (void)!write(master, bytes, 10);
    const Clock::time_point sent = Clock::now();
    for (;;) {
      pollfd port{master, POLLIN, 0};
      (void)ppoll(&port, 1, nullptr, nullptr);
      const Clock::time_point woke = Clock::now();
      if (read(master, bytes, sizeof bytes) > 0) {
        trips.push_back(Seconds(woke - sent) * 1e6);
        break;
      }
    }
  }
  bytes[0] = 'q';
  (void)!write(master, bytes, 1);
  echo.join();
  {
    std::lock_guard<std::mutex> hold(lock);
    pending = SIZE_MAX;
  }
  arrived.notify_all();
  writer.join();
  close(slave);
  close(master);
  std::sort(trips.begin(), trips.end());
  return trips;
}

void PrintEchoBaseline() {
  std::printf("\n## Baseline: a bare echo over a pseudo-terminal\n\n");
  std::printf(
      "10 bytes out and the same 10 back, timed like the host gap: from a thread that only echoes them, and "
      "handed from the reading thread to a second one that writes them back.\n\n");
  std::printf(
      "| pause before each | echo by | samples | mean us | median us | 90th percentile us "
      "| 99th percentile us |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  const struct {
    const char* label;
    std::chrono::microseconds idle;
    int samples;
  } kCases[] = {{"13.8 ms (a paced command)", std::chrono::microseconds(13'800), 400},
                {"none (unpaced)", std::chrono::microseconds(0), 2000}};
  for (const auto& c : kCases) {
    for (const bool handOff : {false, true}) {
      const std::vector<double> trips = EchoRoundTrips(c.samples, c.idle, handOff);
      if (trips.empty()) continue;
      const auto at = [&trips](double share) {
        return trips[static_cast<std::size_t>(share * (trips.size() - 1))];
      };
      double sum = 0;
      for (double t : trips) sum += t;
      std::printf("| %s | %s | %zu | %.0f | %.0f | %.0f | %.0f |\n", c.label,
                  handOff ? "two threads" : "one thread", trips.size(), sum / trips.size(), at(0.5), at(0.9),
                  at(0.99));
      std::fflush(stdout);
    }
  }
}

}  // namespace bench
