// The station's supervisor plumbing: each child's lines read by a thread of
// its own into one bounded queue for the main thread, and the station's
// output written by a thread of its own, so the main thread, the only one
// that takes Ctrl-C, never waits for a child or a stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <thread>
#include <utility>

#include "cli/child_process.h"
#include "cli/terminal.h"
#include "log/text_queue.h"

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
    if (m_thread.joinable()) m_thread.join();
  }
  void Start() {
    m_thread = std::thread([this] { Main(); });
  }
  void Write(StdStream stream, std::string text) {
    Pieces::Hold hold = m_queue.Lock();
    const std::size_t bytes = text.size();
    m_queue.Filling(hold).emplace_back(stream, std::move(text));
    (void)m_queue.Added(hold, bytes, true);
    hold.unlock();
    m_queue.WakeTaker();
  }
  // Bytes given and not yet taken by the writer.
  std::size_t Backlog() {
    Pieces::Hold hold = m_queue.Lock();
    return m_queue.Backlog(hold);
  }
  // kQueueLimit or more of them: the station takes no more of the children's
  // lines until Ctrl-C. Memory stays within twice the limit: what is queued
  // and the batch the writer is writing.
  bool FarBehind() {
    Pieces::Hold hold = m_queue.Lock();
    return m_queue.Full(hold);
  }
  // The writer ends once everything is written; Written() is then set.
  void Finish() {
    Pieces::Hold hold = m_queue.Lock();
    m_queue.Finish(hold);
  }
  const std::atomic<bool>& Written() const { return m_queue.Drained(); }

 private:
  using Pieces = TextQueue<std::deque<std::pair<StdStream, std::string>>>;

  void Main() {
    Pieces::Batch batch;
    while (m_queue.Take(batch))
      for (const auto& [stream, text] : batch) TerminalWrite(stream, text.data(), text.size());
  }

  Pieces m_queue{kQueueLimit};
  std::thread m_thread;
};

}  // namespace station
