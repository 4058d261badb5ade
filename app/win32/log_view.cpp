// The log view: appending with the edit control's own messages, and trimming.
#include "log_view.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"

std::atomic<HWND> g_logView{nullptr};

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
  Sleep(0);
}

void LogViewSink(const char* text, std::size_t length) {
  char piece[kLogBufferSize + 1];
  const std::size_t kept = std::min(length, kLogBufferSize);
  std::memcpy(piece, text, kept);
  piece[kept] = '\0';
  AppendToLogView(piece);
}
