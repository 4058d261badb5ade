// Command exchange: frames one command (ID 0x7B), writes it to the current
// port and waits for the reply, resending on silence. Worker thread only.
#include "protocol/command_exchange.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <span>

#include "link/serial_port.h"
#include "log/log.h"
#include "protocol/abandon.h"
#include "protocol/current_port.h"

namespace {

// The outgoing message and its frame, reused for every command: worker only.
uint8_t g_commandMessage[kCommandBufferSize];
uint8_t g_frameBuffer[kFrameBufferSize];
// Written by a test before the worker runs (or between its runs); read by
// the worker. Atomic so that a test may set it while a worker is stopping.
std::atomic<std::chrono::milliseconds> g_attemptTimeout{kAttemptTimeout};
// Set by a test before the worker runs; called by the worker before each
// write. Sequentially consistent, as the two beside it.
std::atomic<SendHook> g_beforeWriteHook{nullptr};
constexpr std::chrono::milliseconds kQuietLineLimit{1000};
int g_unansweredSends = 0;     // worker only: sends in a row that got no reply they accept
uint32_t g_timedOutSends = 0;  // worker only: every send whose attempt timed out
std::atomic<AttemptTimeoutRule> g_attemptTimeoutRule{nullptr};  // as g_attemptTimeout

// When the reply to each command code is likely to come: how long after its
// first send's write each of the last few replies came, less the send's own
// time on the line (10 bits a byte). What is left is the receiver's work and
// its reply's time on the line, which are much the same from one command of
// a code to the next. Worker only.
using Micros = std::chrono::microseconds;
constexpr std::size_t kTimingsKept = 4;
struct ReplyTiming {
  std::array<Micros, kTimingsKept> recent{};
  std::size_t count = 0;  // replies timed, up to kTimingsKept
  std::size_t next = 0;   // where the next one goes
};
std::array<ReplyTiming, 256> g_replyTimings;
std::size_t g_lastFrameLength = 0;  // worker only: bytes of the last frame SendCommand wrote
// The wait starts to spin this long before the earliest of the recent
// replies' moments: a timed sleep ends tens of microseconds late.
constexpr Micros kSpinLead{200};

Micros LineTime(std::size_t bytes) { return Micros(bytes * 10 * 1'000'000 / kLineBaud); }

// Where the reply to a first send written at `written` may be spun for; the
// epoch (no spin) until a reply of the code has been timed.
std::chrono::steady_clock::time_point SpinFrom(uint8_t code, std::chrono::steady_clock::time_point written) {
  const ReplyTiming& timing = g_replyTimings[code];
  if (timing.count == 0) return {};
  const Micros soonest = *std::min_element(timing.recent.begin(), timing.recent.begin() + timing.count);
  return written + LineTime(g_lastFrameLength) + soonest - kSpinLead;
}

void NoteReplyTime(uint8_t code, std::chrono::steady_clock::time_point written, const Reply& reply) {
  ReplyTiming& timing = g_replyTimings[code];
  const auto after = std::chrono::duration_cast<Micros>(reply.publishedAt - written) - LineTime(g_lastFrameLength);
  // Less than nothing where the line is faster than its baud rate (a USB
  // receiver that takes and answers its bytes at full speed).
  timing.recent[timing.next] = after;
  timing.next = (timing.next + 1) % kTimingsKept;
  timing.count = std::min(timing.count + 1, kTimingsKept);
}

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

// What ends a reply wait before its deadline.
bool WaitInterruptedNow() {
  return SerialHungUp(g_currentPort.load(std::memory_order_acquire)) ||
         g_portAbandoned.load(std::memory_order_acquire);
}

// A receiver that streams but answers nothing its commands accept (a switch
// in the wrong position, or a mode that refuses every code) would otherwise
// cost every command its ten sends. One that has sent no reply at all since
// its port opened is given up after its first command's ten: the run would
// only repeat them, about two minutes of them. Closing the port ends the run
// at its next guard.
bool ReceiverNotAnswering() {
  ++g_unansweredSends;
  const bool neverAnswered = g_unansweredSends >= kSendAttempts && !AnyReplyHeard();
  if (!neverAnswered && g_unansweredSends <= kUnansweredSendLimit) return false;
  LogPrintf("Varnok is not answering\r\n");
  // The window's first two instructions, the usual reason for a receiver that streams and never answers.
  if (neverAnswered) LogPrintf("%s\r\n", kNeverAnsweredCause);
  CloseCurrentPort();
  return true;
}

}  // namespace

bool SendCommand(uint8_t code, uint8_t value, const uint8_t* payload, std::size_t length) {
  SerialChannel* channel = g_currentPort.load(std::memory_order_acquire);
  if (channel == nullptr) return false;
  if (length > kMaxPayload) return false;
  if (length > 0 && payload == nullptr) {
    LogPrintf("<null>");
    return false;
  }
  // The frame buffer holds the worst case of every command the updater sends,
  // not of every payload up to kMaxPayload; a frame that might not fit is not
  // sent, rather than sent as nothing.
  const std::size_t frameLength =
      FrameCommand(g_frameBuffer, g_commandMessage, code, value, std::span<const uint8_t>(payload, length));
  if (frameLength == 0) return false;
  if (const SendHook hook = g_beforeWriteHook.load()) hook();
  g_lastFrameLength = frameLength;
  return SerialWrite(channel, g_frameBuffer, frameLength);
}

uint32_t TimedOutSends() { return g_timedOutSends; }

std::optional<Reply> SendCommandWait(uint8_t code, const uint8_t* payload, std::size_t length, ReplyRule rule) {
  const auto fixedTimeout = g_attemptTimeout.load();
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (PortAbandoned() || ReceiverDisconnected()) return std::nullopt;
    // Before the first write: an answer may be published before the write
    // returns. A late answer to an earlier send of the same command counts.
    if (attempt == 0) AwaitReplyTo(code, rule);
    (void)SendCommand(code, 0, payload, length);
    const auto written = std::chrono::steady_clock::now();
    // Deadline of one attempt; when it passes the same command goes again.
    const AttemptTimeoutRule rule = g_attemptTimeoutRule.load();
    const std::chrono::milliseconds timeout = rule != nullptr ? rule(code, payload, length) : fixedTimeout;
    const auto deadline = written + timeout;
    // Only a first send's reply is timed: a resend's may answer the send before.
    const auto spinFrom = attempt == 0 ? SpinFrom(code, written) : std::chrono::steady_clock::time_point{};
    if (std::optional<Reply> reply = WaitForReply(deadline, WaitInterruptedNow, spinFrom)) {
      if (attempt == 0) NoteReplyTime(code, written, *reply);
      g_unansweredSends = 0;
      return reply;
    }
    // A hang-up or an abandon ended the wait before its deadline: the attempt
    // did not time out, so it gets no dot.
    if (PortAbandoned() || ReceiverDisconnected()) return std::nullopt;
    ++g_timedOutSends;
    LogPrintf(".");
    if (!PortOpen()) return std::nullopt;
    if (ReceiverNotAnswering()) return std::nullopt;
  }
  // One more look: an answer may have come in the last moment.
  if (std::optional<Reply> reply = KeptReply()) return reply;
  LogPrintf("x%d.%d ", 0, 0);
  return std::nullopt;
}

bool AwaitQuietLine(std::chrono::milliseconds quiet) {
  if (PortAbandoned() || ReceiverDisconnected() || !PortOpen()) return false;
  // Late and doubled replies to the last commands may still be on their way;
  // a line that does not fall quiet for so short a time within a second, or
  // one attempt's wait if that is longer, is not talking to us in commands
  // and replies.
  const auto deadline = std::chrono::steady_clock::now() + std::max(kQuietLineLimit, g_attemptTimeout.load());
  if (WaitForQuietLine(quiet, deadline, WaitInterruptedNow)) return true;
  (void)(PortAbandoned() || ReceiverDisconnected());
  return false;
}

std::optional<Reply> AwaitSecondAnswer(std::chrono::milliseconds settle) {
  return WaitForContradiction(std::chrono::steady_clock::now() + settle, WaitInterruptedNow);
}

void BeginExchange() {
  ClearReplySlot();
  g_replyTimings = {};  // another receiver may take its time otherwise
  g_unansweredSends = 0;
}

void SetAttemptTimeoutForTesting(std::chrono::milliseconds timeout) { g_attemptTimeout.store(timeout); }

void SetBeforeWriteHookForTesting(SendHook hook) { g_beforeWriteHook.store(hook); }

void SetAttemptTimeoutRuleForTesting(AttemptTimeoutRule rule) { g_attemptTimeoutRule.store(rule); }
