// The taskbar button's progress and the flash at the end, on a window of the
// test's own under Wine: the calls the window makes are taken, and the
// flash comes only when the window is not in front.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "taskbar_progress.h"

namespace {

HWND MakeWindow(const char* title) {
  const HWND window = CreateWindowExA(WS_EX_APPWINDOW, "STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                                      200, 100, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  UpdateWindow(window);
  return window;
}

void Serve() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
}

class Win32Taskbar : public ::testing::Test {
 protected:
  void SetUp() override {
    // A desktop of the test's own, so no other test's window is in front.
    const std::string name = "varnok-taskbar-" + std::to_string(GetCurrentProcessId());
    desktop_ = CreateDesktopA(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    ASSERT_NE(desktop_, nullptr);
    ASSERT_TRUE(SetThreadDesktop(desktop_));
    window_ = MakeWindow("Varnok Firmware Updater");
    ASSERT_NE(window_, nullptr);
    SetForegroundWindow(window_);
    Serve();
  }
  void TearDown() override {
    DestroyWindow(window_);
    if (desktop_ != nullptr) CloseDesktop(desktop_);
  }
  HDESK desktop_ = nullptr;
  HWND window_ = nullptr;
};

// A run's progress is taken by the taskbar from its start to its end.
TEST_F(Win32Taskbar, ProgressFromBeginToEnd) {
  CTaskbarProgress taskbar;
  EXPECT_FALSE(taskbar.Progress(window_, 1, 2)) << "progress before the run began";
  ASSERT_TRUE(taskbar.Begin(window_)) << "the taskbar took no progress";
  EXPECT_TRUE(taskbar.Progress(window_, 1024, 58817));
  EXPECT_TRUE(taskbar.Progress(window_, 58817, 58817));
  EXPECT_FALSE(taskbar.Progress(window_, 0, 0));
  ASSERT_EQ(GetForegroundWindow(), window_);
  EXPECT_FALSE(taskbar.End(window_, false)) << "flashed a window in front";
  EXPECT_TRUE(taskbar.Begin(window_)) << "a second run";
}

// At the end of a run the user is not looking at, the button flashes, a
// failed run's in its error state.
TEST_F(Win32Taskbar, FlashesOnlyWhenNotInFront) {
  CTaskbarProgress taskbar;
  ASSERT_TRUE(taskbar.Begin(window_));
  const HWND other = MakeWindow("another program");
  SetForegroundWindow(other);
  Serve();
  ASSERT_EQ(GetForegroundWindow(), other);
  EXPECT_TRUE(taskbar.End(window_, true));
  SetForegroundWindow(window_);
  Serve();
  EXPECT_FALSE(taskbar.End(window_, false));
  DestroyWindow(other);
}

}  // namespace
