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

// Appends the text at the end of the log view and scrolls it into view; past
// 10,240 characters the oldest 8,192 go first. Every step is a SendMessage
// to the view, which the window's thread handles while the caller waits;
// that thread never takes the log lock, so the waits cannot deadlock.
void AppendToLogView(const char* text);

// The LogSink the window installs (log/log.h).
void LogViewSink(const char* text, std::size_t length);
