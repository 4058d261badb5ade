// The receiver's own check of the image: the confirm (command 63 with the
// confirm payload) asks it to compare what it holds with the image's size and
// checksum. It changes nothing on the receiver. The update and the verify
// both ask it this way; only the update then sends the reset.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// The confirm goes out only once the line has carried no command reply for
// this long: a reply sent unasked just behind the last read-back reply would
// otherwise land after the confirm went out and pass for its answer.
constexpr std::chrono::milliseconds kQuietBeforeConfirm{25};
// An approval stands only if no other answer to the confirm follows it this
// soon: a stray approval may come just ahead of the receiver's real refusal.
constexpr std::chrono::milliseconds kConfirmSettle{25};

enum class ConfirmVerdict {
  kApproved,      // status 0x11 with the image's checksum, and no other answer after it
  kRefused,       // 0xEE, another status, or an approval of another checksum
  kContradicted,  // an approval followed by a second answer that says otherwise
  kNoAnswer,      // no answer; or the line never fell quiet and nothing was sent
  kCutShort,      // abandoned, or the port went, before the approval could stand
};

struct ConfirmAnswer {
  ConfirmVerdict verdict = ConfirmVerdict::kNoAnswer;
  bool sent = false;         // the confirm went out
  uint8_t status = 0;        // the answer's status, when one came
  uint16_t returned = 0;     // the receiver's own checksum of what it holds, when one came
  uint8_t secondStatus = 0;  // kContradicted: the status of the answer that followed
};

// Asks the receiver on the open current port to confirm the image (g_image)
// by its size and `checksum`, under the quiet-line and single-answer rules;
// logs "returned cs=%02x%02x" when an answer came, nothing else. Worker
// thread only.
ConfirmAnswer AskReceiverToConfirm(uint16_t checksum);

// The reset into the image the receiver holds, after an approval: logs
// `line`, sends command 63 with the reset key, and says when it got no reply.
void ResetReceiver(uint16_t checksum, const char* line);
