// The log view of the Qt window (control 1001) and the log sink that feeds
// it from the worker and the reader thread.
#pragma once

#include <QTextEdit>
#include <atomic>
#include <cstddef>

#include "app/window_text.h"

// The log view: read-only, appended at the end, trimmed past kLogTrimAbove.
class CLogView : public QTextEdit {
  Q_OBJECT

 public:
  using QTextEdit::QTextEdit;

 public slots:
  // Window's thread: appends the text AppendToLogView handed over.
  void AppendPending();

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// The log view that AppendToLogView writes to, or nullptr. Written by the
// window's thread (set when the dialog initialises, cleared without any lock
// when it goes away); read once per call by the worker and the reader thread.
extern std::atomic<CLogView*> g_logView;

// The log sink: appends the text to g_logView through the window's thread and
// waits until it is shown. Called by LogPrintf with the log lock held.
void AppendToLogView(const char* text, std::size_t length);
