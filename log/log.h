// Progress log: the one way every part of the updater reports what it does.
#pragma once

#include <cstddef>

// Lets GCC and Clang check LogPrintf's arguments against its format.
#if defined(__GNUC__) || defined(__clang__)
#define VARNOK_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#else
#define VARNOK_PRINTF_FORMAT(format_index, first_argument)
#endif

// Receives each formatted piece of log text. Installed by the front end (the
// window, the command line, a test); with none installed the text is dropped.
// Called with the log lock held, from the worker and the reader thread.
using LogSink = void (*)(const char* text, std::size_t length);

// Installs the sink (nullptr removes it). Takes no lock, so the window's
// thread may call it while a worker is writing.
void SetLogSink(LogSink sink);

// Formats with printf conventions into the 2,048-byte log buffer and hands the
// text to the sink. Text that does not fit is cut at the buffer's end.
void LogPrintf(const char* format, ...) VARNOK_PRINTF_FORMAT(1, 2);

constexpr std::size_t kLogBufferSize = 2048;

// While one lives, what this thread logs is the receiver's own records (the
// decoder's lines about what the device sent), which a run's file may stop
// keeping once it holds enough; everything else is the updater's own.
struct ReceiverRecordsScope {
  ReceiverRecordsScope();
  ~ReceiverRecordsScope();
  ReceiverRecordsScope(const ReceiverRecordsScope&) = delete;
  ReceiverRecordsScope& operator=(const ReceiverRecordsScope&) = delete;
};

// Whether this thread is inside a ReceiverRecordsScope (read by the sinks).
bool LoggingReceiverRecords();
