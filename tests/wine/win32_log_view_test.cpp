// The Windows log view: appends from another thread reach the edit control
// through its window's thread, the view is trimmed by its oldest 8,192
// characters once it holds more than 10,240, and the newest text stays at
// the caret. Needs no display (Wine's null driver will do).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log_view.h"

namespace {

std::string ViewText(HWND view) {
  std::string text(static_cast<std::size_t>(GetWindowTextLengthA(view)) + 1, '\0');
  text.resize(static_cast<std::size_t>(GetWindowTextA(view, text.data(), static_cast<int>(text.size()))));
  return text;
}

// The log edit control as the template makes it, on this (the window's) thread.
HWND MakeLogView() {
  return CreateWindowExA(WS_EX_STATICEDGE, "EDIT", "",
                         WS_POPUP | WS_BORDER | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, 0, 0,
                         400, 80, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
}

// Runs `work` on another thread while this one serves the view's messages.
template <typename Work>
void OnWorkerWhilePumping(Work work) {
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread worker([&] {
    work();
    SetEvent(done);
  });
  while (MsgWaitForMultipleObjects(1, &done, FALSE, 10000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
  }
  worker.join();
  CloseHandle(done);
}

TEST(Win32LogView, TrimsTheOldest8192CharactersPast10240) {
  const HWND view = MakeLogView();
  ASSERT_NE(view, nullptr);
  g_logView.store(view);
  // What the view must hold: the same appends on a string, trimmed by rule.
  std::string model;
  std::size_t longest = 0;
  std::vector<std::size_t> lengths;
  OnWorkerWhilePumping([&] {
    for (int i = 0; i < 1500; ++i) {
      char line[64];
      // Lines of varying length, as the log's are, so cuts fall mid-line.
      std::snprintf(line, sizeof line, "send block %d/58 %.*s ok\r\n", i, i % 23, "......................");
      if (model.size() > static_cast<std::size_t>(kLogTrimAbove)) model.erase(0, kLogTrimCount);
      model += line;
      AppendToLogView(line);
      lengths.push_back(static_cast<std::size_t>(SendMessageA(view, WM_GETTEXTLENGTH, 0, 0)));
      longest = std::max(longest, std::string(line).size());
    }
  });
  for (std::size_t length : lengths) ASSERT_LE(length, kLogTrimAbove + longest);
  EXPECT_EQ(ViewText(view), model);
  DWORD start = 0, end = 0;
  SendMessageA(view, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(end, model.size()) << "the caret is not after the newest text";
  g_logView.store(nullptr);
  DestroyWindow(view);
}

TEST(Win32LogView, SinkTakesTheLengthItIsGiven) {
  const HWND view = MakeLogView();
  ASSERT_NE(view, nullptr);
  g_logView.store(view);
  LogViewSink("Update successful\r\nGARBAGE", 19);
  EXPECT_EQ(ViewText(view), "Update successful\r\n");
  g_logView.store(nullptr);
  DestroyWindow(view);
}

// The window's thread clears the view on destruction; a handle that has gone
// meanwhile makes every message fail without effect.
TEST(Win32LogView, AppendsWithoutAViewDoNothing) {
  g_logView.store(nullptr);
  AppendToLogView("dropped\r\n");
  const HWND view = MakeLogView();
  ASSERT_NE(view, nullptr);
  DestroyWindow(view);
  g_logView.store(view);
  AppendToLogView("dropped\r\n");
  g_logView.store(nullptr);
}

}  // namespace
