// The Qt window's log view: the text the worker and the reader thread log,
// queued for the window's thread and appended and trimmed there.
#include "app/log_view.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <string>
#include <vector>

#include "log/text_queue.h"

std::atomic<CLogView*> g_logView{nullptr};

namespace {

// Appends that arrive closer together than this are shown together; while
// text keeps coming, the view takes it this often by itself.
constexpr int kApplyIntervalMs = 16;

// The text queued for the view: the pieces in the order they were logged,
// "\r" already taken out, and each piece's length, so the window's thread can
// trim as if it had appended them one by one.
struct PendingText {
  std::string text;
  std::vector<qsizetype> lengths;
  bool empty() const { return lengths.empty(); }
  void clear() {
    text.clear();
    lengths.clear();
  }
};

// Filled by AppendToLogView (the worker and the reader thread, inside the log
// lock), emptied by ApplyPending on the window's thread.
TextQueue<PendingText> g_pending{kLogQueueLimit};
// Under the queue's lock: the view will look at the queue by itself, an
// AppendPending is on its way or the view's ticks run. Until a tick finds
// the queue empty, the worker posts nothing, so no wake-up of the window's
// thread is on its way.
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
    auto hold = g_pending.Lock();
    if (g_pending.Filling(hold).empty()) {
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
  PendingText taken{std::move(m_takenText), std::move(m_takenLengths)};
  g_pending.TakeNow(taken);
  m_takenText = std::move(taken.text);
  m_takenLengths = std::move(taken.lengths);
  const std::string& text = m_takenText;
  const std::vector<qsizetype>& lengths = m_takenLengths;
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
    auto hold = g_pending.Lock();
    // Far ahead of the window: wait for it to catch up, or to go (the view
    // gone, DropPendingLog empties the queue). The window's thread never
    // waits for this one or for the log lock, and a window closed with a
    // worker alive ends the program from the close.
    if (!windowThread) g_pending.WaitForRoom(hold);
    // Gone meanwhile: DropPendingLog has emptied the queue for good, and
    // nothing may be posted to a view on its way out.
    if (g_logView.load(std::memory_order_acquire) != view) return;
    PendingText& pending = g_pending.Filling(hold);
    const std::size_t before = pending.text.size();
    for (std::size_t i = 0; i < length; ++i)
      if (text[i] != '\r') pending.text += text[i];  // the view breaks lines at "\n" alone
    pending.lengths.push_back(static_cast<qsizetype>(pending.text.size() - before));
    (void)g_pending.Added(hold, pending.text.size() - before);  // the window's thread is woken by the post below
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

bool LogViewPending() { return g_pending.Pending().load(std::memory_order_acquire); }

// The window goes: what it has not shown goes with it, and a caller waiting
// for room goes on.
void DropPendingLog() {
  auto hold = g_pending.Lock();
  g_pending.Discard(hold);
  g_applyPosted = false;
}
