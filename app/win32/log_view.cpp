// The log view: a queue from the worker and the reader thread to the window's
// thread, and appending with the edit control's own messages, and trimming.
#include "log_view.h"

#include <cstring>
#include <deque>
#include <string>

#include "log/log.h"
#include "log/text_queue.h"

std::atomic<HWND> g_logView{nullptr};

namespace {

// The texts not yet appended, oldest first: filled by LogViewSink (the worker
// and the reader thread, inside the log lock), taken by ApplyPendingLog on the
// window's thread.
TextQueue<std::deque<std::string>> g_pending{kLogQueueLimit};
bool g_applyPosted = false;  // under the queue's lock: a kLogPendingCommand is on its way to the dialog

}  // namespace

void AppendToLogView(const char* text) {
  // One window for the whole append: if it goes meanwhile, the remaining
  // messages fail without effect.
  const HWND view = g_logView.load(std::memory_order_acquire);
  if (view == nullptr) return;
  const LRESULT length = SendMessageA(view, WM_GETTEXTLENGTH, 0, 0);
  if (length > kLogTrimAbove) {
    SendMessageA(view, WM_SETREDRAW, FALSE, 0);
    SendMessageA(view, EM_SETSEL, 0, kLogTrimCount);
    SendMessageA(view, EM_SCROLLCARET, 0, 0);
    SendMessageA(view, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(""));
    SendMessageA(view, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(view, nullptr, TRUE);
  }
  // After a trim `length` lies past the end, and the selection falls there.
  SendMessageA(view, EM_SETSEL, static_cast<WPARAM>(length), -1);
  SendMessageA(view, EM_SCROLLCARET, 0, 0);
  SendMessageA(view, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
}

void LogViewSink(const char* text, std::size_t length) {
  const HWND view = g_logView.load(std::memory_order_acquire);
  if (view == nullptr) return;
  const bool windowThread = GetWindowThreadProcessId(view, nullptr) == GetCurrentThreadId();
  bool post = false;
  {
    auto hold = g_pending.Lock();
    // Far ahead of the window: wait for it to catch up, or to go (the view
    // gone, DropPendingLog empties the queue). The window's thread never
    // waits for this one or for the log lock.
    if (!windowThread) g_pending.WaitForRoom(hold);
    if (g_logView.load(std::memory_order_acquire) != view) return;  // gone meanwhile: nothing to show it
    g_pending.Filling(hold).emplace_back(text, length);             // the queue's own copy, "\0"-ended
    (void)g_pending.Added(hold, length);  // the window's thread is woken by the post below
    post = !g_applyPosted;
    g_applyPosted = true;
  }
  // Posted, not sent: the worker goes on with its next command.
  if (post && !PostMessageA(GetParent(view), WM_COMMAND, kLogPendingCommand, 0)) {
    auto hold = g_pending.Lock();
    g_applyPosted = false;  // the next text tries again
  }
}

void ApplyPendingLog() {
  std::deque<std::string> texts;
  {
    auto hold = g_pending.Lock();
    g_pending.TakeNow(hold, texts);
    g_applyPosted = false;
  }
  const HWND view = g_logView.load(std::memory_order_acquire);
  if (view == nullptr || texts.empty()) return;
  // The pieces between two trims go to the view in one append: `run` holds
  // them, `length` is what the view would hold had each been appended alone.
  std::size_t length = static_cast<std::size_t>(SendMessageA(view, WM_GETTEXTLENGTH, 0, 0));
  std::string run;
  bool runOpen = false;  // `run` is begun, even if with empty pieces only
  for (const std::string& text : texts) {
    const bool trim = length > static_cast<std::size_t>(kLogTrimAbove);
    if (runOpen && trim) AppendToLogView(run.c_str());  // this piece's trim comes with the next append
    if (!runOpen || trim) {
      run.clear();
      runOpen = true;
      if (trim) length -= kLogTrimCount;
    }
    run += text.c_str();  // as the view takes it: up to a "\0"
    length += std::strlen(text.c_str());
  }
  AppendToLogView(run.c_str());
}

void DropPendingLog() {
  auto hold = g_pending.Lock();
  g_pending.Discard(hold);
  g_applyPosted = false;
}
