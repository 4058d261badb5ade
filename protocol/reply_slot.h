// The reply slot: the receiver's replies to commands, published by the reader
// thread and awaited by the worker. The slot itself is private to
// reply_slot.cpp; the worker sees only the copy of the reply its wait took.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

constexpr std::size_t kReplyBytes = 256;

struct Reply {
  int code = 0;  // kSubCommandReply or kSubReadChunkReply
  // A read-chunk reply's count byte; with a command reply, the count byte of
  // the last read-chunk reply heard before it, accepted or not.
  uint8_t count = 0;
  // Command reply: answered command code, status, check value high and low.
  // Read-chunk reply: the message from its byte 3 on (flash data at [3]).
  std::array<uint8_t, kReplyBytes> bytes{};
  uint32_t number = 0;                                  // published replies are numbered from 1, in order
  std::chrono::steady_clock::time_point publishedAt{};  // when the reader published it
};

// The longest a reply wait spins on the slot before it sleeps.
constexpr std::chrono::microseconds kReplySpinLimit{1000};

// Which replies complete a command's wait.
enum class ReplyRule {
  // Only its own answer: a read-chunk reply for a read chunk; a command reply
  // naming it for the confirm, whose status and checksum are decided on.
  kOwnAnswer,
  // Any command reply that does not provably answer another of the updater's
  // commands (one naming another of them, or a read-chunk reply, which
  // answers a read). For the erase, the write and the reset, whose reply is
  // not examined: the receiver may put anything in its byte 2.
  kAnyButAnother,
};

// The rule of each command: kAnyButAnother for erase and write, kOwnAnswer
// for read and confirm. The reset is a confirm code with its own rule.
ReplyRule DefaultReplyRule(uint8_t command);

// Whether `reply` completes the wait of `command` under `rule`.
bool ReplyAnswers(uint8_t command, ReplyRule rule, const Reply& reply);
inline bool ReplyAnswers(uint8_t command, const Reply& reply) {
  return ReplyAnswers(command, DefaultReplyRule(command), reply);
}

// Reader thread: a command reply's four fields (answered code, status, check
// value high, low).
void PublishCommandReply(const uint8_t* fields);
// Reader thread: a read-chunk reply with a count byte. `count` is recorded
// whatever it is; the reply is published only when `usable` (its count and
// length passed the decoder's checks), with message bytes from byte 3 on.
void PublishReadChunkReply(uint8_t count, bool usable, const uint8_t* fromByte3, std::size_t length);

// Worker: awaits the reply to `command`. Called just before the command's
// first send is written (a fast line may answer before the write returns);
// from then on the first published reply that answers it is kept for the
// wait, and nothing published before is taken. Resends of the same command
// keep awaiting.
void AwaitReplyTo(uint8_t command, ReplyRule rule);
inline void AwaitReplyTo(uint8_t command) { AwaitReplyTo(command, DefaultReplyRule(command)); }

// Worker: waits until the awaited reply has been kept and returns a copy of
// it; nothing when the deadline passes or `interrupted` (looked at whenever
// the waiter wakes) says the wait is over. Woken by the reader the moment it
// publishes and by WakeReplyWaiter.
//
// With `spinFrom` (the moment the reply is likely to come, less a margin):
// the wait sleeps until then and spins on the slot from then on, for at
// most kReplySpinLimit, before it sleeps again. A worker woken from sleep
// reaches the reply tens of microseconds after the reader published it; a
// spinning one at once. It spins only where the program may run on more
// than one core (and not on Windows: ReplySlotMaySpin), and only while the
// reply is awaited.
using WaitInterrupted = bool (*)();
std::optional<Reply> WaitForReply(std::chrono::steady_clock::time_point deadline, WaitInterrupted interrupted,
                                  std::chrono::steady_clock::time_point spinFrom = {});

// Worker: waits until no command reply of any kind has been published for
// `quiet`, counted from the call at the earliest. False when that cannot end
// by `deadline` (the line keeps talking) or `interrupted` says the wait is
// over. Replies published meanwhile answer nothing that is awaited later.
bool WaitForQuietLine(std::chrono::milliseconds quiet, std::chrono::steady_clock::time_point deadline,
                      WaitInterrupted interrupted);

// Worker, after a reply to the awaited command was kept: waits until
// `deadline` for a later reply that answers the same command but says
// otherwise (another status or check value; an identical copy, the answer to
// a resend, is no contradiction). Returns the first such reply, or nothing.
std::optional<Reply> WaitForContradiction(std::chrono::steady_clock::time_point deadline,
                                          WaitInterrupted interrupted);

// Worker: the awaited reply if it has been kept, without waiting.
std::optional<Reply> KeptReply();

// Forgets everything of the last port: nothing awaited, kept or newest.
void ClearReplySlot();

// Whether the receiver has sent any command reply or read-chunk reply (one
// refused for its count too) since the slot was last cleared, that is since
// its port opened. Acknowledgements and records answer nothing.
bool AnyReplyHeard();

// Usable read-chunk replies published since the program started, awaited or
// not. More of them than reads answered means one was late or doubled and
// stood in for the read after it.
uint32_t ReadRepliesHeard();

// The newest reply published, whatever was awaited (code 0 if none since the
// slot was cleared), and the count byte last recorded. For tests and the
// fuzz targets: the update decides only from what its waits hand back.
Reply NewestReply();

// Wakes WaitForReply so it asks `interrupted` again.
void WakeReplyWaiter();

// Test seam: called by WaitForReply on the worker's thread right after it
// took its copy and let go of the slot, before the caller decides; a test
// publishes another reply there. nullptr removes it.
using ReplyHook = void (*)();
void SetReplyTakenHookForTesting(ReplyHook hook);
