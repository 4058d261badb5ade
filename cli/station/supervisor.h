// The station's supervisor plumbing: each child's lines read by a thread of
// its own into one bounded queue for the main thread, and the station's
// output written by a thread of its own, so the main thread, the only one
// that takes Ctrl-C, never waits for a child or a stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "cli/child_process.h"
#include "cli/terminal.h"

namespace station {

using Clock = std::chrono::steady_clock;

// What the children's lines and the station's own output may hold queued.
// Past it the children wait for the station, and the station for its output:
// memory stays bounded whatever a receiver sends and however slow the
// output is.
constexpr std::size_t kQueueLimit = 1 << 20;

// What a reader thread hands the main thread: a line, or the child's end.
struct Event {
  std::size_t unit = 0;
  bool ended = false;
  std::string line;
  int status = 0;
  ChildUsage usage;
};

// Reader threads: hands the main thread an event, waiting for room in the
// queue unless it is a child's end.
void Post(Event event);

// Main thread: everything posted so far.
std::deque<Event> TakeEvents();

// Set (release) when there are events to take, cleared as they are taken:
// what the main thread's wait watches.
const std::atomic<bool>& EventsPending();

// The body of child `index`'s reader thread: posts each line, then its end.
void ReadChild(std::size_t index, ChildProcess* child);

// The station's standard output and error, written by a thread of their own:
// the main thread, the only one that takes Ctrl-C, never waits for a stream
// (a pipe nobody reads, a terminal held by Ctrl-S).
class StreamWriter {
 public:
  ~StreamWriter() {
    if (thread_.joinable()) thread_.join();
  }
  void Start() { thread_ = std::thread([this] { Main(); }); }
  void Write(StdStream stream, std::string text) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      queued_ += text.size();
      queue_.emplace_back(stream, std::move(text));
    }
    filled_.notify_one();
  }
  // Bytes given and not yet written.
  std::size_t Backlog() {
    std::lock_guard<std::mutex> hold(lock_);
    return queued_;
  }
  // The writer ends once everything is written; Written() is then set.
  void Finish() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      finish_ = true;
    }
    filled_.notify_one();
  }
  const std::atomic<bool>& Written() const { return written_; }

 private:
  void Main() {
    for (;;) {
      std::pair<StdStream, std::string> piece;
      {
        std::unique_lock<std::mutex> hold(lock_);
        filled_.wait(hold, [this] { return !queue_.empty() || finish_; });
        if (queue_.empty()) break;
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      TerminalWrite(piece.first, piece.second.data(), piece.second.size());
      std::lock_guard<std::mutex> hold(lock_);
      queued_ -= piece.second.size();
    }
    written_.store(true, std::memory_order_release);
  }

  std::mutex lock_;
  std::condition_variable filled_;
  std::deque<std::pair<StdStream, std::string>> queue_;
  std::size_t queued_ = 0;
  bool finish_ = false;
  std::atomic<bool> written_{false};
  std::thread thread_;
};

}  // namespace station
