// The reply slot, shared by the reader thread (publishes) and the worker
// (awaits). One lock guards all of it; the worker sleeps under it until the
// reader publishes (protocol/reply_wait.h).
#include "protocol/reply_slot.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "protocol/messages.h"
#include "protocol/reply_wait.h"

namespace {

constexpr std::size_t kReadDataOffset = 3;  // a read-chunk reply's data start at bytes[3]

struct Slot {
  uint32_t published = 0;  // number of the last reply published
  bool heard = false;      // a command or read-chunk reply since the slot was cleared
  // The last reply published; its count is also that of a read-chunk reply
  // heard since and refused, so it is the count byte last heard.
  Reply newest;
  bool awaiting = false;  // the worker awaits the reply to `command`
  uint8_t command = 0;
  ReplyRule rule = ReplyRule::kOwnAnswer;
  uint32_t awaitedAfter = 0;  // only replies numbered after this answer it
  std::optional<Reply> kept;  // the first reply that answered it
  // The first later reply that answers it too but says otherwise (another
  // status or check value): one command, two answers.
  std::optional<Reply> contradiction;
  // When the last command reply of any kind was published: the line is quiet
  // for commands only while none comes.
  std::chrono::steady_clock::time_point lastCommandReply{};
};

// Taken by the reader thread to publish and by the worker to await, take and
// clear; nothing else is done while it is held but copying a reply. The
// worker sleeps under it; the reader wakes it for a kept reply, the hang-up
// notifier and an abandon to make it look again.
ReplySlotLock g_slotLock;
Slot g_slot;                      // guarded by g_slotLock
uint32_t g_readRepliesHeard = 0;  // guarded by g_slotLock; kept across ports
// Whether g_slot.kept holds a reply, for a worker that spins without the
// lock; set by the reader under the lock once it kept one (release), cleared
// under the lock by the worker before it awaits again.
std::atomic<bool> g_keptSet{false};
// Set by a test before the worker runs; called by the worker once it has
// taken a reply. Sequentially consistent.
std::atomic<ReplyHook> g_replyTakenHook{nullptr};

// Sleeps under the hold until `done` or `deadline`; returns `done` as it
// stands at the end.
template <typename Done>
bool SleepUntil(ReplySlotHold& hold, std::chrono::steady_clock::time_point deadline, Done done) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    ReplySlotSleep(hold, deadline);
  }
  return true;
}

// One turn of a spin: gives the core to any other thread ready to run on
// it. The kernel's workers that carry the reply's bytes to the reader run on
// the core they were queued on; a spin that held it could delay the very
// reply it waits for (one benchmark update with a spin that did not yield
// took 280 ms longer than the others).
inline void SpinPause() { std::this_thread::yield(); }

// A second answer to the same command that is no mere copy of the first.
bool SaysOtherwise(const Reply& first, const Reply& second) {
  if (first.code != second.code) return true;
  // A read-chunk reply says its count and its data; the bytes before the
  // count are the receiver's own to fill and may differ between copies.
  if (first.code == kSubReadChunkReply)
    return first.count != second.count ||
           !std::equal(first.bytes.begin() + kReadDataOffset, first.bytes.begin() + kReadDataOffset + first.count,
                       second.bytes.begin() + kReadDataOffset);
  return first.bytes[1] != second.bytes[1] || first.bytes[2] != second.bytes[2] ||
         first.bytes[3] != second.bytes[3];
}

// Numbers the reply, keeps it if it is the first to answer the awaited
// command, and wakes the worker after letting go of the lock (it would
// otherwise wake only to wait for it).
void Publish(ReplySlotHold& hold, Reply& reply) {
  reply.number = ++g_slot.published;
  reply.publishedAt = std::chrono::steady_clock::now();
  g_slot.newest = reply;
  const bool answers =
      g_slot.awaiting && reply.number > g_slot.awaitedAfter && ReplyAnswers(g_slot.command, g_slot.rule, reply);
  const bool wanted = answers && !g_slot.kept;
  const bool contradicts = answers && g_slot.kept && !g_slot.contradiction && SaysOtherwise(*g_slot.kept, reply);
  if (wanted) {
    g_slot.kept = reply;
    g_keptSet.store(true, std::memory_order_release);
  }
  if (contradicts) g_slot.contradiction = reply;
  hold.unlock();
  if (wanted || contradicts) ReplySlotWakeAll();
}

}  // namespace

ReplyRule DefaultReplyRule(uint8_t command) {
  return command == kCmdEraseBlock || command == kCmdWriteChunk ? ReplyRule::kAnyButAnother
                                                                : ReplyRule::kOwnAnswer;
}

bool ReplyAnswers(uint8_t command, ReplyRule rule, const Reply& reply) {
  if (command == kCmdReadChunk) return reply.code == kSubReadChunkReply;
  if (reply.code != kSubCommandReply) return false;
  const uint8_t named = reply.bytes[0];
  if (rule == ReplyRule::kOwnAnswer) return named == command;
  const bool namesAnother = named != command && (named == kCmdWriteChunk || named == kCmdReadChunk ||
                                                 named == kCmdConfirm || named == kCmdEraseBlock);
  return !namesAnother;
}

void PublishCommandReply(const uint8_t* fields) {
  Reply reply;
  reply.code = kSubCommandReply;
  std::memcpy(reply.bytes.data(), fields, 4);
  ReplySlotHold hold(g_slotLock);
  reply.count = g_slot.newest.count;
  g_slot.heard = true;
  g_slot.lastCommandReply = std::chrono::steady_clock::now();
  Publish(hold, reply);
}

void PublishReadChunkReply(uint8_t count, bool usable, const uint8_t* fromByte3, std::size_t length) {
  Reply reply;
  if (usable) {
    reply.code = kSubReadChunkReply;
    reply.count = count;
    std::memcpy(reply.bytes.data(), fromByte3, std::min(length, kReplyBytes));
  }
  ReplySlotHold hold(g_slotLock);
  g_slot.newest.count = count;
  g_slot.heard = true;
  if (!usable) return;
  ++g_readRepliesHeard;
  Publish(hold, reply);
}

void AwaitReplyTo(uint8_t command, ReplyRule rule) {
  std::lock_guard<ReplySlotLock> hold(g_slotLock);
  g_slot.awaiting = true;
  g_slot.command = command;
  g_slot.rule = rule;
  g_slot.awaitedAfter = g_slot.published;
  g_slot.kept.reset();
  g_keptSet.store(false, std::memory_order_relaxed);
  g_slot.contradiction.reset();
}

std::optional<Reply> WaitForReply(std::chrono::steady_clock::time_point deadline, WaitInterrupted interrupted,
                                  std::chrono::steady_clock::time_point spinFrom) {
  ReplySlotHold hold(g_slotLock);
  bool over = false;
  const auto done = [&] {
    over = interrupted != nullptr && interrupted();
    return over || g_slot.kept.has_value();
  };
  if (spinFrom != std::chrono::steady_clock::time_point{} && ReplySlotMaySpin() &&
      !SleepUntil(hold, std::min(spinFrom, deadline), done)) {
    // The lock is let go while spinning, so the reader publishes without
    // waiting for it; the reader's wake-up then finds no sleeper and stays in
    // user space.
    hold.unlock();
    const auto spinUntil = std::min(deadline, std::chrono::steady_clock::now() + kReplySpinLimit);
    while (!g_keptSet.load(std::memory_order_acquire) && !(interrupted != nullptr && interrupted()) &&
           std::chrono::steady_clock::now() < spinUntil)
      SpinPause();
    hold.lock();
  }
  SleepUntil(hold, deadline, done);
  if (over || !g_slot.kept) return std::nullopt;
  const Reply taken = *g_slot.kept;
  hold.unlock();
  if (const ReplyHook hook = g_replyTakenHook.load()) hook();
  return taken;
}

bool WaitForQuietLine(std::chrono::milliseconds quiet, std::chrono::steady_clock::time_point deadline,
                      WaitInterrupted interrupted) {
  const auto start = std::chrono::steady_clock::now();
  ReplySlotHold hold(g_slotLock);
  for (;;) {
    const auto quietFrom = std::max(start, g_slot.lastCommandReply);
    const auto quietAt = quietFrom + quiet;
    if (quietAt > deadline) return false;
    // Woken only to ask `interrupted`; a reply meanwhile moves the end on.
    const bool over = SleepUntil(hold, quietAt, [&] { return interrupted != nullptr && interrupted(); });
    if (over) return false;
    if (g_slot.lastCommandReply <= quietFrom && std::chrono::steady_clock::now() >= quietAt) return true;
  }
}

std::optional<Reply> WaitForContradiction(std::chrono::steady_clock::time_point deadline,
                                          WaitInterrupted interrupted) {
  ReplySlotHold hold(g_slotLock);
  SleepUntil(hold, deadline,
             [&] { return g_slot.contradiction.has_value() || (interrupted != nullptr && interrupted()); });
  return g_slot.contradiction;
}

std::optional<Reply> KeptReply() {
  std::lock_guard<ReplySlotLock> hold(g_slotLock);
  return g_slot.kept;
}

void ClearReplySlot() {
  std::lock_guard<ReplySlotLock> hold(g_slotLock);
  const uint32_t published = g_slot.published;  // numbers keep rising across ports
  g_slot = Slot{};
  g_keptSet.store(false, std::memory_order_relaxed);
  g_slot.published = published;
}

bool AnyReplyHeard() {
  std::lock_guard<ReplySlotLock> hold(g_slotLock);
  return g_slot.heard;
}

uint32_t ReadRepliesHeard() {
  std::lock_guard<ReplySlotLock> hold(g_slotLock);
  return g_readRepliesHeard;
}

Reply NewestReply() {
  std::lock_guard<ReplySlotLock> hold(g_slotLock);
  return g_slot.newest;
}

void WakeReplyWaiter() {
  std::lock_guard<ReplySlotLock> hold(g_slotLock);  // no wake-up lost between test and wait
  ReplySlotWakeAll();
}

void SetReplyTakenHookForTesting(ReplyHook hook) { g_replyTakenHook.store(hook); }
