// The Qt window's log view: the text the worker and the reader thread log,
// carried to the view on the window's thread and trimmed there.
#include "app/log_view.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <mutex>
#include <thread>

std::atomic<CLogView*> g_logView{nullptr};

namespace {

// The text of the append in flight. LogPrintf lets one thread in at a time;
// the lock hands the text over to the window's thread in a way every thread
// checker can follow, whatever the toolkit's own queue does inside.
std::mutex g_pendingLock;
QString g_pendingText;

}  // namespace

// Past kLogTrimAbove characters the oldest kLogTrimCount go, then the text
// is appended at the end and scrolled into view.
void CLogView::AppendPending() {
  QString text;
  {
    std::lock_guard<std::mutex> hold(g_pendingLock);
    text.swap(g_pendingText);
  }
  QTextDocument* log = document();
  const int length = log->characterCount() - 1;
  if (length > kLogTrimAbove) {
    setUpdatesEnabled(false);
    QTextCursor oldest(log);
    oldest.setPosition(kLogTrimCount, QTextCursor::KeepAnchor);
    oldest.removeSelectedText();
    setUpdatesEnabled(true);
  }
  QTextCursor end(log);
  end.movePosition(QTextCursor::End);
  end.insertText(text);
  setTextCursor(end);
  ensureCursorVisible();
}

// The view shows whole lines only, as the template's edit control does: its
// height is cut down to a multiple of the line pitch, so scrolling to the
// newest line never leaves a part of a line at the top.
void CLogView::resizeEvent(QResizeEvent* event) {
  const int pitch = qRound(document()->firstBlock().blockFormat().lineHeight());
  const int inner = height() - 2 * frameWidth();
  setViewportMargins(0, 0, 0, pitch > 0 && inner > pitch ? inner % pitch : 0);
  QTextEdit::resizeEvent(event);
}

void AppendToLogView(const char* text, std::size_t length) {
  CLogView* view = g_logView.load(std::memory_order_acquire);
  if (view == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g_pendingLock);
    g_pendingText = QString::fromLatin1(text, static_cast<qsizetype>(length));
    g_pendingText.remove(QLatin1Char('\r'));  // the view breaks lines at "\n" alone
  }
  if (QThread::currentThread() == view->thread()) {
    view->AppendPending();
  } else {
    // Waits until the window's thread has appended the text. That thread
    // never waits for this one or for the log lock, so the wait always ends;
    // when the window closes with a worker alive, the program ends from the
    // close itself (OnCancel) and the wait with it.
    QMetaObject::invokeMethod(view, "AppendPending", Qt::BlockingQueuedConnection);
  }
  std::this_thread::yield();
}

