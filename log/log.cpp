// Progress log: formatting under one lock, handed to the installed sink.
#include "log/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Taken by every LogPrintf (the worker and the reader thread): one call's
// text is formatted and handed to the sink whole before the next begins.
std::mutex g_logLock;
// Written and handed to the sink under g_logLock only.
char g_logBuffer[kLogBufferSize];
// Set by a front end (or a test), usually before a worker starts; read by
// every LogPrintf. Release and acquire, so a sink's own set-up is seen.
std::atomic<LogSink> g_logSink{nullptr};
// How deep this thread is in ReceiverRecordsScope.
thread_local int t_receiverRecords = 0;

}  // namespace

void SetLogSink(LogSink sink) { g_logSink.store(sink, std::memory_order_release); }

void LogPrintf(const char* format, ...) {
  std::lock_guard<std::mutex> hold(g_logLock);
  const LogSink sink = g_logSink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  va_list args;
  va_start(args, format);
  const int wanted = std::vsnprintf(g_logBuffer, sizeof g_logBuffer, format, args);
  va_end(args);
  if (wanted < 0) return;
  const std::size_t length = static_cast<std::size_t>(wanted) < sizeof g_logBuffer
                                 ? static_cast<std::size_t>(wanted)
                                 : sizeof g_logBuffer - 1;
  sink(g_logBuffer, length);
}

ReceiverRecordsScope::ReceiverRecordsScope() { ++t_receiverRecords; }
ReceiverRecordsScope::~ReceiverRecordsScope() { --t_receiverRecords; }

bool LoggingReceiverRecords() { return t_receiverRecords > 0; }
