// The Qt window's log view: the text the worker and the reader thread log,
// queued for the window's thread and appended and trimmed there.
#include "app/log_view.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

std::atomic<CLogView*> g_logView{nullptr};

namespace {

// Appends that arrive closer together than this are shown together; while
// text keeps coming, the view takes it this often by itself.
constexpr int kApplyIntervalMs = 16;

// The text queued for the view: the pieces in the order they were logged,
// "\r" already taken out, and each piece's length, so the window's thread can
// trim as if it had appended them one by one. All of it under g_pendingLock:
// filled by AppendToLogView (the worker and the reader thread, inside the log
// lock), emptied by ApplyPending on the window's thread.
std::mutex g_pendingLock;
std::condition_variable g_pendingRoom;  // a caller far ahead of the view waits here
std::string g_pendingText;
std::vector<qsizetype> g_pendingLengths;
// The view will look at the queue by itself: an AppendPending is on its way,
// or the view's ticks run. Until a tick finds the queue empty, the worker
// posts nothing, so no wake-up of the window's thread is on its way.
bool g_applyPosted = false;

}  // namespace

qsizetype TrimmedBeforeBatch(qsizetype shown, const qsizetype* lengths, std::size_t count) {
  qsizetype total = shown;
  qsizetype trimmed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (total - trimmed > kLogTrimAbove) trimmed += kLogTrimCount;
    total += lengths[i];
  }
  return trimmed;
}

CLogView::CLogView(QWidget* parent) : QTextEdit(parent) {
  m_ticks.setParent(this);
  m_ticks.setObjectName(QStringLiteral("logTicks"));
  m_ticks.setInterval(kApplyIntervalMs);
  connect(&m_ticks, &QTimer::timeout, this, &CLogView::OnTick);
}

void CLogView::AppendPending() {
  if (!m_ticks.isActive()) m_ticks.start();
  // Shown a moment ago: what came goes with the next tick.
  if (!m_lastApply.isValid() || m_lastApply.hasExpired(kApplyIntervalMs)) ApplyPending();
}

void CLogView::OnTick() {
  {
    std::lock_guard<std::mutex> hold(g_pendingLock);
    if (g_pendingLengths.empty()) {
      // Quiet: the next text posts again.
      g_applyPosted = false;
      m_ticks.stop();
      return;
    }
  }
  ApplyPending();
}

// Past kLogTrimAbove characters the oldest kLogTrimCount go before each
// piece, then the piece is appended at the end; the newest text is scrolled
// into view once for the batch.
void CLogView::ApplyPending() {
  // The queue gets the buffers taken last time, emptied: once they have grown
  // to a batch, queueing text allocates nothing.
  std::string& text = m_takenText;
  std::vector<qsizetype>& lengths = m_takenLengths;
  text.clear();
  lengths.clear();
  {
    std::lock_guard<std::mutex> hold(g_pendingLock);
    text.swap(g_pendingText);
    lengths.swap(g_pendingLengths);
  }
  g_pendingRoom.notify_all();
  m_lastApply.start();
  if (lengths.empty()) return;

  QTextDocument* log = document();
  const qsizetype shown = log->characterCount() - 1;
  const qsizetype trimmed = TrimmedBeforeBatch(shown, lengths.data(), lengths.size());
  QString batch = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  if (trimmed > 0) {
    setUpdatesEnabled(false);
    QTextCursor oldest(log);
    if (trimmed < shown) {
      oldest.setPosition(static_cast<int>(trimmed), QTextCursor::KeepAnchor);
    } else {
      oldest.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
      batch.remove(0, trimmed - shown);  // trims that reached into the batch itself
    }
    oldest.removeSelectedText();
    setUpdatesEnabled(true);
  }
  QTextCursor end(log);
  end.movePosition(QTextCursor::End);
  end.insertText(batch);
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
  const bool windowThread = QThread::currentThread() == view->thread();
  {
    std::unique_lock<std::mutex> hold(g_pendingLock);
    // Far ahead of the window: wait for it to catch up, or to go. The
    // window's thread never waits for this one or for the log lock, and a
    // window closed with a worker alive ends the program from the close.
    if (!windowThread)
      g_pendingRoom.wait(hold, [view] {
        return g_pendingText.size() < kLogQueueLimit || g_logView.load(std::memory_order_acquire) != view;
      });
    // Gone meanwhile: DropPendingLog has emptied the queue for good, and
    // nothing may be posted to a view on its way out.
    if (g_logView.load(std::memory_order_acquire) != view) return;
    const std::size_t before = g_pendingText.size();
    for (std::size_t i = 0; i < length; ++i)
      if (text[i] != '\r') g_pendingText += text[i];  // the view breaks lines at "\n" alone
    g_pendingLengths.push_back(static_cast<qsizetype>(g_pendingText.size() - before));
    // Queued, not waited for: the worker goes on with its next command.
    // Posted inside the lock, so once DropPendingLog has returned no post
    // can reach the view.
    if (!g_applyPosted && !windowThread) {
      g_applyPosted = true;
      QMetaObject::invokeMethod(view, "AppendPending", Qt::QueuedConnection);
    }
  }
  if (windowThread) view->ApplyPending();
}

bool LogViewPending() {
  std::lock_guard<std::mutex> hold(g_pendingLock);
  return !g_pendingLengths.empty();
}

// The window goes: what it has not shown goes with it, and a caller waiting
// for room goes on.
void DropPendingLog() {
  {
    std::lock_guard<std::mutex> hold(g_pendingLock);
    g_pendingText.clear();
    g_pendingLengths.clear();
    g_applyPosted = false;
  }
  g_pendingRoom.notify_all();
}
