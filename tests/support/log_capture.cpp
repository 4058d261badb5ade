// Test helper: a log sink that keeps everything the updater logs in a string.
#include "support/log_capture.h"

#include <cstddef>
#include <mutex>

#include "log/log.h"

namespace test {
namespace {

// The sink runs under the log's own lock, but the test thread reads the text
// while the reader thread may still be writing.
std::mutex g_captureLock;
std::string g_captured;

}  // namespace

void CaptureLogText(const char* text, std::size_t length) {
  std::lock_guard<std::mutex> hold(g_captureLock);
  g_captured.append(text, length);
}

void StartLogCapture() {
  ClearCapturedLog();
  SetLogSink(CaptureLogText);
}

void StopLogCapture() { SetLogSink(nullptr); }

std::string CapturedLog() {
  std::lock_guard<std::mutex> hold(g_captureLock);
  return g_captured;
}

std::size_t CapturedLogLength() {
  std::lock_guard<std::mutex> hold(g_captureLock);
  return g_captured.size();
}

void ClearCapturedLog() {
  std::lock_guard<std::mutex> hold(g_captureLock);
  g_captured.clear();
}

}  // namespace test
