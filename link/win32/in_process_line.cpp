// The serial channel's second implementation on Windows: a line inside this
// process, between the host's channel and the simulated receiver, with a
// reader thread that drains it in reads of at most kReadChunkSize as the
// port's reader does.
#include "link/in_process_line.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Past this much unread, more bytes for either side are dropped, as a
// device's buffer would overflow.
constexpr std::size_t kLineBuffer = 64 * 1024;

// The host's end as the channel's identity; never read as a SerialChannel.
struct HostEnd {
  char unused = 0;
} g_hostEnd;

// Everything below is under g_lock: the receiver's thread, the host's worker
// (open, write, close) and the host end's reader take it.
std::mutex g_lock;
std::condition_variable g_toHostFilled;      // the reader waits here
std::condition_variable g_toReceiverFilled;  // the receiver waits here
bool g_pluggedIn = false;
bool g_hostOpen = false;
bool g_hungUp = false;  // pulled out while the host end was open
bool g_hangUpToldPending = false;
bool g_readerStop = false;
bool g_receiverWake = false;
std::deque<uint8_t> g_toHost;
std::deque<uint8_t> g_toReceiver;
RxCallback g_onBytes = nullptr;
HangUpNotifier g_onHangUp = nullptr;
std::thread g_reader;  // joined by InProcessLineClose on the worker

void ReaderLoop() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  std::unique_lock<std::mutex> hold(g_lock);
  for (;;) {
    g_toHostFilled.wait(hold, [] { return g_readerStop || !g_toHost.empty() || g_hangUpToldPending; });
    if (g_readerStop) return;
    if (g_hangUpToldPending) {
      g_hangUpToldPending = false;
      const HangUpNotifier notify = g_onHangUp;
      hold.unlock();
      if (notify != nullptr) notify();
      hold.lock();
      continue;
    }
    uint8_t chunk[kReadChunkSize];
    const std::size_t count = std::min(g_toHost.size(), sizeof chunk);
    std::copy_n(g_toHost.begin(), count, chunk);
    g_toHost.erase(g_toHost.begin(), g_toHost.begin() + static_cast<std::ptrdiff_t>(count));
    const RxCallback callback = g_onBytes;
    hold.unlock();
    if (callback != nullptr) callback(reinterpret_cast<SerialChannel*>(&g_hostEnd), chunk, count);
    hold.lock();
  }
}

void Append(std::deque<uint8_t>& queue, const uint8_t* bytes, std::size_t count) {
  const std::size_t room = kLineBuffer - std::min(kLineBuffer, queue.size());
  queue.insert(queue.end(), bytes, bytes + std::min(count, room));
}

}  // namespace

void InProcessLinePlugIn() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_pluggedIn = true;
}

void InProcessLinePullOut() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_pluggedIn = false;
  g_toHost.clear();
  g_toReceiver.clear();
  if (g_hostOpen && !g_hungUp) {
    g_hungUp = true;
    g_hangUpToldPending = true;
    g_toHostFilled.notify_all();
  }
}

void InProcessLineSend(const uint8_t* bytes, std::size_t count) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_hostOpen || g_hungUp) return;
  Append(g_toHost, bytes, count);
  g_toHostFilled.notify_all();
}

std::size_t InProcessLineReceive(uint8_t* bytes, std::size_t size, std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> hold(g_lock);
  g_toReceiverFilled.wait_until(hold, until, [] { return !g_toReceiver.empty() || g_receiverWake; });
  g_receiverWake = false;
  const std::size_t count = std::min(g_toReceiver.size(), size);
  std::copy_n(g_toReceiver.begin(), count, bytes);
  g_toReceiver.erase(g_toReceiver.begin(), g_toReceiver.begin() + static_cast<std::ptrdiff_t>(count));
  return count;
}

void InProcessLineWake() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_receiverWake = true;
  g_toReceiverFilled.notify_all();
}

bool IsInProcessLineName(const char* name) {
  return name != nullptr && std::strcmp(name, kInProcessLineName) == 0;
}

SerialChannel* InProcessLineOpen(const char* name, RxCallback onBytes, HangUpNotifier onHangUp) {
  std::unique_lock<std::mutex> hold(g_lock);
  if (!g_pluggedIn) {
    hold.unlock();
    SerialRecordOpenFailure(name, "no simulated receiver is running", SerialErrorKind::kNotFound,
                            ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (g_hostOpen) {
    hold.unlock();
    SerialRecordOpenFailure(name, "the simulated receiver's line is open already", SerialErrorKind::kBusy,
                            ERROR_ACCESS_DENIED);
    return nullptr;
  }
  g_hostOpen = true;
  g_hungUp = false;
  g_hangUpToldPending = false;
  g_readerStop = false;
  g_toHost.clear();  // as an open flushes a port's buffer
  g_onBytes = onBytes;
  g_onHangUp = onHangUp;
  g_reader = std::thread(ReaderLoop);
  return reinterpret_cast<SerialChannel*>(&g_hostEnd);
}

bool InProcessLineOwns(const SerialChannel* channel) {
  return channel == reinterpret_cast<const SerialChannel*>(&g_hostEnd);
}

void InProcessLineWrite(const uint8_t* bytes, std::size_t count) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_pluggedIn || g_hungUp) return;  // a write to a pulled cable goes nowhere
  Append(g_toReceiver, bytes, count);
  g_toReceiverFilled.notify_all();
}

bool InProcessLineHungUp() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_hungUp;
}

void InProcessLineClose() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_readerStop = true;
    g_toHostFilled.notify_all();
  }
  if (g_reader.joinable()) g_reader.join();
  std::lock_guard<std::mutex> hold(g_lock);
  g_hostOpen = false;
  g_onBytes = nullptr;
  g_onHangUp = nullptr;
  g_toReceiver.clear();
}
