// The station's children's queue and their readers.
#include "cli/station/supervisor.h"

namespace station {

namespace {

// The children's reader threads post events, the main thread takes them,
// woken by the queue's Pending() flag. Past kQueueLimit bytes of lines a
// reader waits for the main thread; a child's end never waits.
TextQueue<std::deque<Event>> g_events{kQueueLimit};

}  // namespace

void Post(Event event) {
  auto hold = g_events.Lock();
  if (!event.ended) g_events.WaitForRoom(hold);
  const std::size_t bytes = event.line.size();
  g_events.Filling(hold).push_back(std::move(event));
  (void)g_events.Added(hold, bytes);  // the main thread watches Pending(), not the queue
}

std::deque<Event> TakeEvents() {
  std::deque<Event> events;
  g_events.TakeNow(events);
  return events;
}

const std::atomic<bool>& EventsPending() { return g_events.Pending(); }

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
