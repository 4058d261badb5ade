// The Windows log view: text from another thread is queued and reaches the
// edit control on its window's thread, the view is trimmed by its oldest 8,192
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

// The dialog's part: the window the sink posts kLogPendingCommand to.
LRESULT CALLBACK HostProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND && LOWORD(wParam) == kLogPendingCommand) {
    ApplyPendingLog();
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// The log edit control as the template makes it, in a window of its own that
// stands for the dialog, on this (the window's) thread.
HWND MakeLogView() {
  WNDCLASSA host{};
  host.lpfnWndProc = HostProcedure;
  host.hInstance = GetModuleHandleA(nullptr);
  host.lpszClassName = "VarnokLogHost";
  RegisterClassA(&host);  // fails harmlessly once registered
  const HWND dialog = CreateWindowExA(0, "VarnokLogHost", "", WS_POPUP, 0, 0, 420, 100, nullptr, nullptr,
                                      GetModuleHandleA(nullptr), nullptr);
  if (dialog == nullptr) return nullptr;
  return CreateWindowExA(WS_EX_STATICEDGE, "EDIT", "",
                         WS_CHILD | WS_BORDER | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, 0, 0, 400, 80, dialog,
                         nullptr, GetModuleHandleA(nullptr), nullptr);
}

void DestroyLogView(HWND view) {
  g_logView.store(nullptr);
  DropPendingLog();
  DestroyWindow(GetParent(view));
}

void PumpMessages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
}

// Runs `work` on another thread while this one serves the view's messages.
template <typename Work>
void OnWorkerWhilePumping(Work work) {
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread worker([&] {
    work();
    SetEvent(done);
  });
  while (MsgWaitForMultipleObjects(1, &done, FALSE, 10000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) PumpMessages();
  worker.join();
  CloseHandle(done);
  PumpMessages();  // what was posted last
}

TEST(Win32LogView, TrimsTheOldest8192CharactersPast10240) {
  const HWND view = MakeLogView();
  ASSERT_NE(view, nullptr);
  g_logView.store(view);
  // What the view must hold: the same appends on a string, trimmed by rule.
  std::string model;
  OnWorkerWhilePumping([&] {
    for (int i = 0; i < 1500; ++i) {
      char line[64];
      // Lines of varying length, as the log's are, so cuts fall mid-line.
      const int length =
          std::snprintf(line, sizeof line, "send block %d/58 %.*s ok\r\n", i, i % 23, "......................");
      if (model.size() > static_cast<std::size_t>(kLogTrimAbove)) model.erase(0, kLogTrimCount);
      model += line;
      LogViewSink(line, static_cast<std::size_t>(length));
    }
  });
  EXPECT_EQ(ViewText(view), model);
  DWORD start = 0, end = 0;
  SendMessageA(view, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(end, model.size()) << "the caret is not after the newest text";
  DestroyLogView(view);
}

// The worker hands its text over and goes on while the window's thread is
// busy elsewhere; the text is appended, in order, once that thread serves
// its messages again.
TEST(Win32LogView, TheSinkDoesNotWaitForTheWindowsThread) {
  const HWND view = MakeLogView();
  ASSERT_NE(view, nullptr);
  g_logView.store(view);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "line " + std::to_string(i) + "\r\n";
  const HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread worker([done] {
    for (int i = 0; i < 200; ++i) {
      const std::string line = "line " + std::to_string(i) + "\r\n";
      LogViewSink(line.data(), line.size());
    }
    SetEvent(done);
  });
  // Waits without serving messages, which a sink that sends would need.
  const bool returned = WaitForSingleObject(done, 20000) == WAIT_OBJECT_0;
  if (!returned) worker.detach();
  ASSERT_TRUE(returned) << "the sink waited for a thread that serves no messages";
  worker.join();
  CloseHandle(done);
  EXPECT_EQ(ViewText(view), "");
  PumpMessages();
  EXPECT_EQ(ViewText(view), expected);
  DestroyLogView(view);
}

// Texts queued while the window's thread serves no messages reach the view
// in one batch, trimmed exactly as if each had been appended alone.
TEST(Win32LogView, ABatchTrimsAsPieceByPiece) {
  const HWND view = MakeLogView();
  ASSERT_NE(view, nullptr);
  g_logView.store(view);
  std::vector<std::string> pieces;
  for (int i = 0; i < 2500; ++i)
    pieces.push_back(std::string(static_cast<std::size_t>(i * 7 % 23), static_cast<char>('a' + i % 26)) +
                     (i % 5 == 0 ? "\r\n" : ""));
  pieces.push_back(std::string(12000, 'z'));  // one piece longer than the view keeps
  pieces.insert(pieces.end(), 3, std::string());
  pieces.push_back("end\r\n");
  std::string model;
  for (const std::string& piece : pieces) {
    if (model.size() > static_cast<std::size_t>(kLogTrimAbove)) model.erase(0, kLogTrimCount);
    model += piece;
  }
  std::thread worker([&pieces] {
    for (const std::string& piece : pieces) LogViewSink(piece.data(), piece.size());
  });
  worker.join();
  EXPECT_EQ(ViewText(view), "");
  PumpMessages();
  EXPECT_EQ(ViewText(view), model);
  DestroyLogView(view);
}

TEST(Win32LogView, SinkTakesTheLengthItIsGiven) {
  const HWND view = MakeLogView();
  ASSERT_NE(view, nullptr);
  g_logView.store(view);
  LogViewSink("Update successful\r\nGARBAGE", 19);
  PumpMessages();
  EXPECT_EQ(ViewText(view), "Update successful\r\n");
  DestroyLogView(view);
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
