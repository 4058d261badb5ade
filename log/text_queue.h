// The one queue between the threads that hand text over (the worker, the
// reader, a child's reader) and the one thread that writes it out (to a
// stream, a file or a window). The givers never wait for the writing; the
// queue is bounded instead: past its limit a giver waits for the taker, or
// drops its text, as it chooses. The taker takes everything queued at once.
//
// A user keeps state of its own under the queue's lock (Lock()); the calls
// that take a Hold are made with it held. A Batch is what one take hands
// over: a container (or a struct of them) with empty(), clear() and swap.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

template <typename Contents>
class TextQueue {
 public:
  using Batch = Contents;
  using Hold = std::unique_lock<std::mutex>;

  // Whether a taker is there from the start, or only from Begin() on.
  enum class Taker { kRunning, kNotYet };

  // `limit`: the bytes queued at which givers wait (WaitForRoom) or drop
  // (Fits). `wakeAt`: the bytes that wake a waiting taker before its period.
  explicit TextQueue(std::size_t limit, std::size_t wakeAt = 1, Taker taker = Taker::kRunning)
      : limit_(limit),
        wakeAt_(wakeAt == 0 ? 1 : wakeAt),
        taking_(taker == Taker::kRunning),
        drained_(taker != Taker::kRunning) {}

  TextQueue(const TextQueue&) = delete;
  TextQueue& operator=(const TextQueue&) = delete;

  Hold Lock() { return Hold(lock_); }

  // --- Givers, with the hold.

  // Waits while the queue holds `limit` bytes or more, until the taker takes
  // them, the queue is closed or the taker has ended. No deadline: the taker
  // takes whatever it is given, or the queue is closed or finished.
  void WaitForRoom(Hold& hold) {
    Check(hold);
    room_.wait(hold, [this] { return queued_ < limit_ || closed_ || !taking_; });
  }

  // The queue holds `limit` bytes or more.
  bool Full(const Hold& hold) const {
    Check(hold);
    return queued_ >= limit_;
  }

  // Whether `bytes` more stay within the limit.
  bool Fits(const Hold& hold, std::size_t bytes) const {
    Check(hold);
    return queued_ + bytes <= limit_;
  }

  // The batch the next take hands over; a giver adds to it, then says what
  // it added with Added().
  Batch& Filling(const Hold& hold) {
    Check(hold);
    return batch_;
  }

  // Counts `bytes` added to the batch. Returns whether the taker is to be
  // woken (WakeTaker(), best once the hold is let go): `wakeAt` bytes are
  // queued, or `urgent`.
  bool Added(const Hold& hold, std::size_t bytes, bool urgent = false) {
    Check(hold);
    queued_ += bytes;
    urgent_ = urgent_ || urgent;
    pending_.store(true, std::memory_order_release);
    return urgent || queued_ >= wakeAt_;
  }

  void WakeTaker() { filled_.notify_one(); }

  // Closed: nobody waits for room any more (a run being abandoned, whose
  // destination may take nothing). What is queued is still taken.
  bool Closed(const Hold& hold) const {
    Check(hold);
    return closed_;
  }

  // A taker takes the batches: from Begin() (or the start) until it has
  // ended after Finish().
  bool Taking(const Hold& hold) const {
    Check(hold);
    return taking_;
  }

  std::size_t Backlog(const Hold& hold) const {
    Check(hold);
    return queued_;
  }

  // --- The queue's life, with the hold.

  // A taker starts: the queue is empty and open.
  void Begin(const Hold& hold) {
    Check(hold);
    batch_.clear();
    queued_ = 0;
    urgent_ = false;
    closed_ = false;
    finishing_ = false;
    taking_ = true;
    pending_.store(false, std::memory_order_release);
    drained_.store(false, std::memory_order_release);
  }

  // The taker takes what is queued, then ends: Take() returns false.
  void Finish(const Hold& hold) {
    Check(hold);
    finishing_ = true;
    filled_.notify_all();
  }

  void Close(const Hold& hold) {
    Check(hold);
    closed_ = true;
    room_.notify_all();
  }

  // Forgets what is queued, and lets a giver waiting for room go on.
  void Discard(const Hold& hold) {
    Check(hold);
    batch_.clear();
    queued_ = 0;
    urgent_ = false;
    pending_.store(false, std::memory_order_release);
    room_.notify_all();
  }

  // --- The taker.

  // Waits until `wakeAt` bytes are queued, an urgent text came, Finish() was
  // called or `period` has passed with something queued, then hands over
  // everything queued in `out` (which is cleared first, and whose buffers the
  // next batch reuses). Returns false, taking nothing, once finishing with
  // nothing left: the taker ends there, and Drained() is set.
  template <typename Rep, typename Period>
  bool Take(Batch& out, std::chrono::duration<Rep, Period> period) {
    Hold hold(lock_);
    for (;;) {
      filled_.wait_for(hold, period, [this] { return queued_ >= wakeAt_ || urgent_ || finishing_; });
      if (!batch_.empty()) break;
      if (finishing_) {
        End();
        return false;
      }
      urgent_ = false;  // nothing came with it: back to waiting
    }
    Hand(out);
    return true;
  }

  // The same without a period: every batch waits for `wakeAt` bytes, an
  // urgent text or the finish.
  bool Take(Batch& out) {
    Hold hold(lock_);
    filled_.wait(
        hold, [this] { return (queued_ >= wakeAt_ || urgent_ || finishing_) && (!batch_.empty() || finishing_); });
    if (batch_.empty()) {
      End();
      return false;
    }
    Hand(out);
    return true;
  }

  // For a taker that waits elsewhere (a window's messages, a loop watching
  // Pending()): hands over what is queued now. Returns whether it was
  // anything.
  bool TakeNow(Batch& out) {
    Hold hold(lock_);
    return TakeNow(hold, out);
  }

  // The same with the hold, for state of the taker's own taken with it.
  bool TakeNow(const Hold& hold, Batch& out) {
    Check(hold);
    Hand(out);
    return !out.empty();
  }

  // Set (release) while something is queued, for a wait that watches a flag.
  const std::atomic<bool>& Pending() const { return pending_; }

  // Set (release) once the taker has ended having taken everything, and
  // while no taker has begun: what a wait for the last text watches.
  const std::atomic<bool>& Drained() const { return drained_; }

 private:
  void Check(const Hold& hold) const {
    assert(hold.owns_lock() && hold.mutex() == &lock_);
    (void)hold;
  }

  // With the lock held.
  void Hand(Batch& out) {
    out.clear();
    using std::swap;
    swap(out, batch_);
    queued_ = 0;
    urgent_ = false;
    pending_.store(false, std::memory_order_release);
    room_.notify_all();
  }

  // With the lock held: givers waiting for room now give without a taker.
  void End() {
    taking_ = false;
    finishing_ = false;
    drained_.store(true, std::memory_order_release);
    room_.notify_all();
  }

  const std::size_t limit_;
  const std::size_t wakeAt_;
  // Everything below under lock_. Givers wait for room on room_, the taker
  // for text on filled_.
  mutable std::mutex lock_;
  std::condition_variable room_;
  std::condition_variable filled_;
  Batch batch_;
  std::size_t queued_ = 0;  // bytes in batch_, as the givers counted them
  bool urgent_ = false;     // a text in batch_ wants the taker now
  bool closed_ = false;     // nobody waits for room
  bool finishing_ = false;  // the taker ends once batch_ is empty
  bool taking_;             // a taker takes the batches
  std::atomic<bool> pending_{false};
  std::atomic<bool> drained_;
};
