// Command exchange: one framed command (ID 0x7B) to the receiver, then a wait
// for its reply with resends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/messages.h"
#include "protocol/reply_slot.h"

constexpr int kSendAttempts = 10;
// Each send waits this long for its reply, asleep until one lands (the reply
// wait wakes the worker); then the command is sent again.
constexpr std::chrono::milliseconds kAttemptTimeout{2500};
// Sends in a row that may get no reply their command accepts (silence, or
// only refusals and answers to other codes): one more, and the receiver is
// given up as not answering (a switch in the wrong position), after about two
// minutes. Fifty is what one block whose erase is never answered costs (five
// erases of ten sends), and such a block is still written.
constexpr int kUnansweredSendLimit = 50;
// A receiver that has sent no reply at all since its port opened is given up
// after its first command's kSendAttempts sends, with this line after
// "Varnok is not answering".
constexpr char kNeverAnsweredCause[] =
    "Likely a switch: move the power switch on Varnok to 'ADS-B' position and the mode switch to 'Apple'";

// Builds the command message (code, payload length + 1, value, payload),
// frames it and writes it to the current port. False if no port is open, the
// payload is missing, or the command does not fit the message buffer or, with
// every byte stuffed, the frame buffer (any payload up to 248 bytes does).
bool SendCommand(uint8_t code, uint8_t value, const uint8_t* payload, std::size_t length);

// Sends the command and waits for its reply, up to kSendAttempts sends of
// about the attempt time-out each; each timed-out send logs ".". Only a reply
// that answers the command under `rule` counts (ReplyAnswers), and only one
// published after the first send was about to be written: anything else is
// passed over and the wait goes on. Returns the copy of the reply it
// accepted, which is all the caller decides from; nothing on failure.
std::optional<Reply> SendCommandWait(uint8_t code, const uint8_t* payload, std::size_t length, ReplyRule rule);
// With the command's own rule (DefaultReplyRule).
inline std::optional<Reply> SendCommandWait(uint8_t code, const uint8_t* payload, std::size_t length) {
  return SendCommandWait(code, payload, length, DefaultReplyRule(code));
}

// Waits until the receiver has sent no command reply for `quiet`, so that a
// command sent next can only be answered by what comes after it. False when
// the line does not fall quiet within a second (or one attempt's time-out,
// if longer), or the
// receiver went away (logged, port closed) or the run was abandoned.
bool AwaitQuietLine(std::chrono::milliseconds quiet);

// After SendCommandWait accepted an answer: a second answer to the same
// command that says otherwise, if one comes within `settle`.
std::optional<Reply> AwaitSecondAnswer(std::chrono::milliseconds settle);

// Sends whose attempt timed out (each logged "."), since the program
// started. Worker thread only. A reply to one of them may still come, late.
uint32_t TimedOutSends();

// A new port: no reply awaited or kept, no send counted as unanswered.
void BeginExchange();

// The per-attempt wait. Written by a test or the benchmark before a worker
// runs, read by the worker: tests of the failure paths run in seconds.
void SetAttemptTimeoutForTesting(std::chrono::milliseconds timeout);

// Chooses the per-attempt wait of each send from the command, for tests that
// keep short only the waits of sends their receiver never answers, so that a
// slow machine cannot turn a late reply into a time-out. nullptr: the fixed
// time-out above.
using AttemptTimeoutRule = std::chrono::milliseconds (*)(uint8_t code, const uint8_t* payload, std::size_t length);
void SetAttemptTimeoutRuleForTesting(AttemptTimeoutRule rule);

// Test seam: called by SendCommand just before it writes a frame, on the
// worker's thread. nullptr removes it.
using SendHook = void (*)();
void SetBeforeWriteHookForTesting(SendHook hook);
