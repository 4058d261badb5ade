// The log view of the Qt window (control 1001) and the log sink that feeds
// it from the worker and the reader thread.
#pragma once

#include <QElapsedTimer>
#include <QTextEdit>
#include <QTimer>
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "app/window_text.h"

// The log view: read-only, appended at the end, trimmed past kLogTrimAbove.
class CLogView : public QTextEdit {
  Q_OBJECT

 public:
  explicit CLogView(QWidget* parent = nullptr);

 public slots:
  // Window's thread, posted by the first text after a quiet spell: appends
  // what AppendToLogView queues, at once and then with the view's ticks,
  // about 60 times a second, until a tick finds nothing queued.
  void AppendPending();
  // Window's thread: appends everything queued now.
  void ApplyPending();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void OnTick();

  QElapsedTimer m_lastApply;
  QTimer m_ticks;
  std::string m_takenText;  // the last batch taken from the queue
  std::vector<qsizetype> m_takenLengths;
};

// The log view that AppendToLogView writes to, or nullptr. Written by the
// window's thread (set when the dialog initialises, cleared without any lock
// when it goes away); read once per call by the worker and the reader thread.
extern std::atomic<CLogView*> g_logView;

// The log sink: queues the text for g_logView and returns; the window's
// thread appends it. Waits only while far more text is queued than the view
// keeps (kLogQueueLimit), so memory stays bounded. From the window's own
// thread the text is appended at once. Called by LogPrintf with the log
// lock held.
void AppendToLogView(const char* text, std::size_t length);

// Whether text is queued that the view has not shown yet.
bool LogViewPending();

// Window's thread, once g_logView no longer names the view: forgets the text
// it has not shown and lets a caller waiting for room go on.
void DropPendingLog();

// The arithmetic of the trim over a batch: the view holds `shown`
// characters, then the pieces of `lengths` are appended one after the other,
// each after a trim of the oldest kLogTrimCount when the length has passed
// kLogTrimAbove. Returns how many characters of the view and then of the
// batch, counted from the start, those trims remove.
qsizetype TrimmedBeforeBatch(qsizetype shown, const qsizetype* lengths, std::size_t count);

constexpr std::size_t kLogQueueLimit = 256 * 1024;
