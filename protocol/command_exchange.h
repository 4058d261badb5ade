// Command exchange: one framed command (ID 0x7B) to the receiver, then a wait
// for its reply with resends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "protocol/message_decoder.h"

constexpr uint8_t kCmdWriteChunk = 60;
constexpr uint8_t kCmdReadChunk = 62;
constexpr uint8_t kCmdConfirm = 63;  // confirm image, and with the reset key, reset
constexpr uint8_t kCmdEraseBlock = 64;

constexpr std::size_t kCommandBufferSize = 256;
constexpr std::size_t kMaxPayload = kCommandBufferSize - 3;
constexpr int kSendAttempts = 10;
constexpr std::chrono::milliseconds kAttemptTimeout{2500};  // 500 polls of 5 ms

// Builds the command message (code, payload length + 1, value, payload),
// frames it and writes it to the current port. False if no port is open, the
// payload is missing, or the command does not fit the message buffer or, with
// every byte stuffed, the frame buffer (any payload up to 248 bytes does).
bool SendCommand(uint8_t code, uint8_t value, const uint8_t* payload, std::size_t length);

// Sends the command and waits for a reply, up to kSendAttempts sends of about
// kAttemptTimeout each; each timed-out send logs ".". True once a reply has
// landed in the reply slot. With `accept`, only a reply it approves counts.
bool SendCommandWait(uint8_t code, const uint8_t* payload, std::size_t length,
                     ReplyFilter accept = nullptr);

// Shortens the per-attempt wait so tests of the failure paths run in seconds.
void SetAttemptTimeoutForTesting(std::chrono::milliseconds timeout);

// Chooses the per-attempt wait of each send from the command, for tests that
// keep short only the waits of sends their receiver never answers, so that a
// slow machine cannot turn a late reply into a time-out. nullptr: the fixed
// time-out above.
using AttemptTimeoutRule = std::chrono::milliseconds (*)(uint8_t code, const uint8_t* payload,
                                                         std::size_t length);
void SetAttemptTimeoutRuleForTesting(AttemptTimeoutRule rule);
