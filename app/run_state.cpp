// The run's progress as the worker tells it, and the closed run's line.
#include "app/run_state.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "log/run_log.h"
#include "update/worker_events.h"

namespace {

constexpr std::chrono::milliseconds kClosedRunWrite{1000};

// Written by the worker (release), read by the window's thread (acquire) as
// it closes; reset as each run begins.
std::atomic<std::size_t> g_bytesDone{0};
std::atomic<std::size_t> g_bytesTotal{0};  // 0: the write pass has not begun
std::atomic<bool> g_runFinished{false};

}  // namespace

void RunStateBegin() {
  g_bytesDone.store(0, std::memory_order_relaxed);
  g_bytesTotal.store(0, std::memory_order_relaxed);
  g_runFinished.store(false, std::memory_order_release);
}

void RunStateProgress(std::size_t done, std::size_t total) {
  g_bytesDone.store(done, std::memory_order_relaxed);
  g_bytesTotal.store(total, std::memory_order_release);
}

void RunStateBytes(std::size_t& done, std::size_t& total) {
  total = g_bytesTotal.load(std::memory_order_acquire);
  done = g_bytesDone.load(std::memory_order_relaxed);
}

void RunStateFinished() { g_runFinished.store(true, std::memory_order_release); }

std::string ClosedRunLine() {
  const std::size_t total = g_bytesTotal.load(std::memory_order_acquire);
  const std::size_t done = g_bytesDone.load(std::memory_order_relaxed);
  return "The window was closed during the update, " + BlocksReachedText(done, total) + "\r\n";
}

void EndClosedRun() {
  const std::string line = g_runFinished.load(std::memory_order_acquire) ? std::string() : ClosedRunLine();
  std::promise<void> written;
  std::future<void> done = written.get_future();
  // On a thread of its own, so a disk that takes nothing cannot keep the
  // program from ending.
  std::thread([line, written = std::move(written)]() mutable {
    if (line.empty())
      RunLogEnd();
    else
      RunLogEndWith(line.c_str());
    written.set_value();
  }).detach();
  done.wait_for(kClosedRunWrite);
}
