// The station's children's queue and their readers.
#include "cli/station/supervisor.h"

namespace station {

namespace {

// The children's reader threads post events, the main thread takes them:
// g_queue under g_queueLock. g_pending says there is something to take, so the
// main thread's wait ends at once; set with release after the post, cleared
// with release when the events are taken, read by the wait.
// g_queueBytes (the lines' bytes in g_queue) past kQueueLimit makes a reader
// wait on g_queueRoom; a child's end never waits.
std::mutex g_queueLock;
std::condition_variable g_queueRoom;
std::deque<Event> g_queue;
std::size_t g_queueBytes = 0;
std::atomic<bool> g_pending{false};

}  // namespace

void Post(Event event) {
  std::unique_lock<std::mutex> hold(g_queueLock);
  if (!event.ended) g_queueRoom.wait(hold, [] { return g_queueBytes < kQueueLimit; });
  g_queueBytes += event.line.size();
  g_queue.push_back(std::move(event));
  g_pending.store(true, std::memory_order_release);
}

std::deque<Event> TakeEvents() {
  std::deque<Event> events;
  {
    std::lock_guard<std::mutex> hold(g_queueLock);
    events.swap(g_queue);
    g_queueBytes = 0;
    g_pending.store(false, std::memory_order_release);
  }
  g_queueRoom.notify_all();
  return events;
}

const std::atomic<bool>& EventsPending() { return g_pending; }

void ReadChild(std::size_t index, ChildProcess* child) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const std::size_t got = ChildRead(child, chunk, sizeof chunk);
    if (got == 0) break;
    pending.append(chunk, got);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      Post({index, false, pending.substr(start, end - start), 0, {}});
    pending.erase(0, start);
  }
  if (!pending.empty()) Post({index, false, pending, 0, {}});
  Event end{index, true, {}, 0, {}};
  end.status = ChildWait(child, end.usage);
  Post(std::move(end));
}

}  // namespace station
