// The log view on Windows: the log sink that appends the updater's progress
// to the dialog's log edit control, from the worker and the reader thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>

#include "app/window_text.h"

// The log edit control, or none. Set by the window's thread when the dialog
// has initialised and cleared while it is destroyed (release); read once per
// append by the worker or the reader thread (acquire).
extern std::atomic<HWND> g_logView;

// Window's thread: appends the text at the end of the log view and scrolls
// it into view; past 10,240 characters the oldest 8,192 go first. Every step
// is a message to the view.
void AppendToLogView(const char* text);

// The LogSink the window installs (log/log.h): copies the text into a queue
// of the log view's own and posts the dialog (the view's parent) a
// kLogPendingCommand when the queue was empty, then returns; the window's
// thread takes the queue with ApplyPendingLog. Waits only while far more
// text is queued than the view keeps (kLogQueueLimit).
void LogViewSink(const char* text, std::size_t length);

// The command the sink posts to the dialog.
constexpr UINT kLogPendingCommand = 0x8002;

// Window's thread, on kLogPendingCommand: appends every queued text in order,
// trimmed as if each had been appended alone, with one AppendToLogView for
// the texts between two trims.
void ApplyPendingLog();

// Window's thread, once g_logView no longer names the view: forgets the text
// it has not shown and lets a caller waiting for room go on.
void DropPendingLog();

constexpr std::size_t kLogQueueLimit = 256 * 1024;
