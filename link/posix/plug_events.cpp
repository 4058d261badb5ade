// Plug events on Linux: udev's monitor of tty devices, read from its netlink
// socket, and waited for together with the signals the caller holds blocked.
#include "link/plug_events.h"

#include <libudev.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

struct PlugEvents {
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
};

namespace {

using Clock = std::chrono::steady_clock;

// Takes every event queued on the monitor; true if a device was added or
// removed. udev sends them once its rules have run, so a device added has its
// group and rights by then.
bool TakePlugEvents(PlugEvents* events) {
  bool plugged = false;
  while (udev_device* device = udev_monitor_receive_device(events->monitor)) {
    const char* action = udev_device_get_action(device);
    if (action != nullptr && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
      plugged = true;
    udev_device_unref(device);
  }
  return plugged;
}

int MillisecondsLeft(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

PlugEvents* PlugEventsOpen() {
  auto* events = new PlugEvents;
  events->context = udev_new();
  // With no udev daemon nobody sends the monitor anything; the caller must
  // keep looking.
  udev_queue* queue = events->context != nullptr ? udev_queue_new(events->context) : nullptr;
  const bool running = queue != nullptr && udev_queue_get_udev_is_active(queue) != 0;
  if (queue != nullptr) udev_queue_unref(queue);
  if (running) events->monitor = udev_monitor_new_from_netlink(events->context, "udev");
  if (events->monitor == nullptr ||
      udev_monitor_filter_add_match_subsystem_devtype(events->monitor, "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(events->monitor) < 0) {
    PlugEventsClose(events);
    return nullptr;
  }
  return events;
}

void PlugEventsClose(PlugEvents* events) {
  if (events == nullptr) return;
  if (events->monitor != nullptr) udev_monitor_unref(events->monitor);
  if (events->context != nullptr) udev_unref(events->context);
  delete events;
}

PlugWake PlugEventsWait(PlugEvents* events, std::optional<std::chrono::milliseconds> limit) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  // A descriptor that becomes readable while one of the thread's blocked
  // signals is pending; it is never read, so the signal stays for the caller.
  sigset_t blocked;
  sigemptyset(&blocked);
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  const int signals = signalfd(-1, &blocked, SFD_NONBLOCK | SFD_CLOEXEC);
  PlugWake wake = PlugWake::kLimit;
  for (;;) {
    pollfd waits[2] = {{signals, POLLIN, 0}, {-1, POLLIN, 0}};
    if (events != nullptr) waits[1].fd = udev_monitor_get_fd(events->monitor);
    // Until a device comes or goes, a signal is pending, or the deadline
    // passes (then kLimit).
    const int ready = poll(waits, 2, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (waits[0].revents & POLLIN) != 0 || signals < 0) {
      wake = PlugWake::kOther;
      break;
    }
    if (ready == 0) break;
    // An error on the socket is an overflow that lost events (reading clears
    // it): something may have come or gone.
    if (waits[1].revents != 0 && (TakePlugEvents(events) || (waits[1].revents & POLLIN) == 0)) {
      wake = PlugWake::kPlugged;
      break;
    }
  }
  if (signals >= 0) close(signals);
  return wake;
}
