// Command exchange: frames one command (ID 0x7B), writes it to the current
// port and waits for the reply, resending on silence. Worker thread only.
#include "protocol/command_exchange.h"

#include <cstring>

#include "link/current_port.h"
#include "link/frame_codec.h"
#include "log/log.h"

namespace {

uint8_t g_commandMessage[kCommandBufferSize];
uint8_t g_frameBuffer[kFrameBufferSize];
std::chrono::milliseconds g_attemptTimeout = kAttemptTimeout;
AttemptTimeoutRule g_attemptTimeoutRule = nullptr;

bool PortOpen() { return g_currentPort.load(std::memory_order_acquire) != nullptr; }

// The receiver has gone (cable pulled): say so once and close the port, so
// every later guard ends the run at once instead of after ten sends.
bool ReceiverDisconnected() {
  SerialChannel* channel = g_currentPort.load(std::memory_order_acquire);
  if (channel == nullptr || !SerialHungUp(channel)) return false;
  LogPrintf("Varnok disconnected\r\n");
  CloseCurrentPort();
  return true;
}

// The front end is ending the run: close the port so every later guard ends
// the run at once. Nothing more is sent or logged.
bool PortAbandoned() {
  if (!g_portAbandoned.load(std::memory_order_acquire)) return false;
  CloseCurrentPort();
  return true;
}

struct HangUpHook {
  HangUpHook() { SerialSetHangUpNotifier(WakeReplyWaiter); }
} g_hangUpHook;

}  // namespace

bool SendCommand(uint8_t code, uint8_t value, const uint8_t* payload, std::size_t length) {
  SerialChannel* channel = g_currentPort.load(std::memory_order_acquire);
  if (channel == nullptr) return false;
  if (length > kMaxPayload) return false;
  g_commandMessage[0] = code;
  g_commandMessage[1] = static_cast<uint8_t>(length + 1);
  g_commandMessage[2] = value;
  if (length > 0) {
    if (payload == nullptr) {
      LogPrintf("<null>");
      return false;
    }
    std::memcpy(g_commandMessage + 3, payload, length);
  }
  // The frame buffer holds the worst case of every command the updater sends,
  // not of every payload up to kMaxPayload; a frame that might not fit is not
  // sent, rather than sent as nothing.
  const std::size_t frameLength = BuildFrame(g_frameBuffer, g_commandMessage, length + 3);
  if (frameLength == 0) return false;
  return SerialWrite(channel, g_frameBuffer, frameLength);
}

bool SendCommandWait(uint8_t code, const uint8_t* payload, std::size_t length, ReplyFilter accept) {
  ResetReplySlot();
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (PortAbandoned() || ReceiverDisconnected()) return false;
    (void)SendCommand(code, 0, payload, length);
    // Deadline of one attempt; when it passes the same command goes again.
    const std::chrono::milliseconds timeout =
        g_attemptTimeoutRule != nullptr ? g_attemptTimeoutRule(code, payload, length) : g_attemptTimeout;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (WaitForReply(deadline, accept)) return true;
    if (PortAbandoned()) return false;
    LogPrintf(".");
    if (ReceiverDisconnected() || !PortOpen()) return false;
  }
  if (g_replySlot.code.load(std::memory_order_acquire) != 0 && accept == nullptr) return true;
  LogPrintf("x%d.%d ", 0, 0);
  return false;
}

void SetAttemptTimeoutForTesting(std::chrono::milliseconds timeout) { g_attemptTimeout = timeout; }

void SetAttemptTimeoutRuleForTesting(AttemptTimeoutRule rule) { g_attemptTimeoutRule = rule; }
