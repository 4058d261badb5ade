// The program's receive path: one de-framer for the whole program, the frame
// count the worker recognises the receiver by, and the hand-over to the
// message decoder. Runs on the current port's reader thread.
#include "protocol/receive_path.h"

#include <condition_variable>
#include <mutex>

#include "link/frame_codec.h"
#include "protocol/abandon.h"
#include "protocol/message_decoder.h"
#include "protocol/messages.h"

std::atomic<uint32_t> g_framesSeen{0};

namespace {

// Reader thread only. Not reset between ports: a frame cut off by the last
// port's close is continued by the next one's bytes and then fails its check.
Deframer g_deframer;

// Lets the scan stop listening at the first frame instead of sleeping the
// whole second. The worker waits on g_frameWait under g_frameWaitLock with
// g_frameWaiter set; the reader notifies under the lock only while it is set,
// so a frame costs the reader no lock when nobody listens. g_frameWaiter is
// sequentially consistent, paired with g_framesSeen (see its declaration).
std::mutex g_frameWaitLock;
std::condition_variable g_frameWait;
std::atomic<bool> g_frameWaiter{false};

// Every message ID but the receiver's own (the GDL 90 heartbeat, ownship and
// traffic reports, uplinks) is dropped here.
void RouteMessage(const uint8_t* message, std::size_t length) {
  if (message[0] == kVendorMessageId) OnVendorMessage(message, length);
}

}  // namespace

void OnRxBytes(SerialChannel*, const uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) DeframeByte(bytes[i]);
}

void DeframeByte(uint8_t b) {
  const std::size_t length = DeframerFeed(g_deframer, b);
  if (length == 0) return;
  const uint8_t* frame = g_deframer.buffer.data();
  // Only a frame whose check sequence is right tells of a receiver: any three
  // bytes closed by 0x7E (a modem's PPP, noise) would otherwise pass.
  if (!FrameCheckSequenceGood(frame, length)) return;
  g_framesSeen.fetch_add(1);
  if (g_frameWaiter.load()) {
    std::lock_guard<std::mutex> hold(g_frameWaitLock);
    g_frameWait.notify_all();
  }
  RouteMessage(frame, length - 2);
}

void OnFrame(const uint8_t* frame, std::size_t length) {
  if (length < kMinFrameLength || !FrameCheckSequenceGood(frame, length)) return;
  RouteMessage(frame, length - 2);
}

bool WaitForFrame(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(g_frameWaitLock);
  g_frameWaiter.store(true);
  const bool seen = g_frameWait.wait_until(
      hold, deadline, [] { return g_framesSeen.load() != 0 || g_portAbandoned.load(std::memory_order_acquire); });
  g_frameWaiter.store(false);
  return seen && !g_portAbandoned.load(std::memory_order_acquire);
}

void WakeFrameWaiter() {
  std::lock_guard<std::mutex> hold(g_frameWaitLock);  // no wake-up lost between test and wait
  g_frameWait.notify_all();
}
