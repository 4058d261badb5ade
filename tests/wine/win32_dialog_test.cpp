// The Windows updater window in this process: the dialog from template 102
// runs modally on a window thread of its own while the test presses its keys
// and buttons. The worker's scan is held at its first port, so the test sees
// the window while a worker runs. Needs no display (Wine's null driver will do).
#include <windows.h>
#include <oleacc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/resource.h"
#include "device_picture.h"
#include "expected_dialog.h"
#include "link/port_names.h"
#include "log/run_log.h"
#include "log_view.h"
#include "protocol/port_open.h"
#include "tests/support/text.h"
#include "update/update_worker.h"
#include "updater_dlg.h"

namespace {

HANDLE g_scanHeld = nullptr;     // set by the worker when it asks for COM0's name
HANDLE g_scanRelease = nullptr;  // set by the test to let the scan go on
std::atomic<int> g_scans{0};

// No port exists; the lookup of COM0 waits until the test lets it go.
bool HeldPortNames(int number, char*, std::size_t) {
  if (number == 0) {
    ++g_scans;
    SetEvent(g_scanHeld);
    WaitForSingleObject(g_scanRelease, 10000);
  }
  return false;
}

// A file this test holds with no sharing stands for a port another program
// has open: the worker's open of it fails as busy. It is the only port.
char g_heldPort[MAX_PATH] = "";

bool HeldBusyPortNames(int number, char* name, std::size_t size) {
  if (number != 0) return false;
  return std::snprintf(name, size, "%s", g_heldPort) < static_cast<int>(size);
}

std::string Text(HWND window) {
  std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
  text.resize(static_cast<std::size_t>(GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// The log view's text without the line that names the run's file once it is
// closed, which may or may not have come when a test looks.
std::string LogText(HWND log) {
  std::string text = Text(log);
  const std::size_t at = text.rfind("This run's log is kept in ");
  if (at != std::string::npos && (at == 0 || text[at - 1] == '\n') && text.find('\n', at) == text.size() - 1)
    text.resize(at);
  return text;
}

bool WaitFor(auto condition, DWORD limitMs) {
  for (DWORD waited = 0; !condition(); waited += 10) {
    if (waited >= limitMs) return false;
    Sleep(10);
  }
  return true;
}

// Set when the window's thread has taken the posted key release.
HANDLE g_keyTaken = nullptr;

LRESULT CALLBACK WatchKeys(int code, WPARAM wParam, LPARAM lParam) {
  const MSG* message = reinterpret_cast<const MSG*>(lParam);
  if (code == HC_ACTION && message->message == WM_KEYUP) SetEvent(g_keyTaken);
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Enter as the dialog's message loop gets it from the keyboard; returns once
// the loop has taken it, so what it does is done.
bool PressEnter(HWND dialog) {
  const HHOOK hook =
      SetWindowsHookExA(WH_GETMESSAGE, WatchKeys, nullptr, GetWindowThreadProcessId(dialog, nullptr));
  ResetEvent(g_keyTaken);
  PostMessageA(dialog, WM_KEYDOWN, VK_RETURN, 1);
  PostMessageA(dialog, WM_KEYUP, VK_RETURN, 0xC0000001);
  const bool taken = WaitForSingleObject(g_keyTaken, 10000) == WAIT_OBJECT_0;
  UnhookWindowsHookEx(hook);
  SendMessageA(dialog, WM_NULL, 0, 0);  // the key's handling is done before this returns
  return taken;
}

class Win32Dialog : public ::testing::Test {
 protected:
  void SetUp() override {
    g_scanHeld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_scanRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_keyTaken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_scans = 0;
    SetPortNameTable(HeldPortNames);
    // A desktop of this test's own: other tests' windows, shown at the same
    // time, cannot take the foreground (and with it the focus) from this one.
    const std::string name = "varnok-test-" + std::to_string(GetCurrentProcessId());
    desktop_ = CreateDesktopA(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    ASSERT_NE(desktop_, nullptr);
    ASSERT_TRUE(SetThreadDesktop(desktop_));
    window_ = std::thread([this] {
      SetThreadDesktop(desktop_);
      windowThread_ = GetCurrentThreadId();
      CUpdaterDlg dialog;
      result_ = dialog.DoModal();
    });
    // This process's dialog: other tests may show theirs at the same time.
    ASSERT_TRUE(WaitFor([this] { return (dialog_ = OwnDialog()) != nullptr; }, 10000))
        << "the dialog did not come up";
  }

  void TearDown() override {
    SetEvent(g_scanRelease);
    if (dialog_ != nullptr) PostMessageA(dialog_, WM_COMMAND, IDCANCEL, 0);
    if (window_.joinable()) window_.join();
    WaitFor([] { return !g_workerThread.load(); }, 10000);
    SetPortNameTable(nullptr);
    CloseHandle(g_scanHeld);
    CloseHandle(g_scanRelease);
    CloseHandle(g_keyTaken);
    if (desktop_ != nullptr) CloseDesktop(desktop_);
  }

  HWND OwnDialog() const {
    HWND found = nullptr;
    if (windowThread_ == 0) return nullptr;
    EnumThreadWindows(
        windowThread_,
        [](HWND window, LPARAM result) -> BOOL {
          char caption[80] = "";
          GetWindowTextA(window, caption, sizeof caption);
          if (std::string(caption) != kCaption) return TRUE;
          *reinterpret_cast<HWND*>(result) = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
  }

  static constexpr char kCaption[] = "Varnok Firmware Updater - Morvane Electronics Corp.";
  HDESK desktop_ = nullptr;
  std::thread window_;
  std::atomic<DWORD> windowThread_{0};
  std::atomic<INT_PTR> result_{0};
  HWND dialog_ = nullptr;
};

TEST_F(Win32Dialog, ShowsInstructionsIconAndAnEmptyLog) {
  EXPECT_EQ(Text(GetDlgItem(dialog_, IDC_INSTRUCTIONS)), expected::Instructions());
  EXPECT_EQ(Text(GetDlgItem(dialog_, IDC_LOG)), "");
  EXPECT_EQ(g_logView.load(), GetDlgItem(dialog_, IDC_LOG));
  EXPECT_NE(SendMessageA(dialog_, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageA(dialog_, WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog_, IDOK)));
}

// Enter starts one worker and leaves the window open; Enter again while it
// runs starts none; the worker enables the button before its last line.
TEST_F(Win32Dialog, EnterStartsOneWorkerAndTheWindowStays) {
  const HWND button = GetDlgItem(dialog_, IDOK);
  const HWND log = GetDlgItem(dialog_, IDC_LOG);
  ASSERT_TRUE(PressEnter(dialog_));
  ASSERT_EQ(WaitForSingleObject(g_scanHeld, 10000), WAIT_OBJECT_0) << "no worker started";
  EXPECT_TRUE(g_workerThread.load());
  EXPECT_TRUE(WaitFor([&] { return !IsWindowEnabled(button); }, 2000)) << "button still enabled";
  ASSERT_TRUE(PressEnter(dialog_));
  SendMessageA(dialog_, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(IsWindow(dialog_)) << "Enter closed the window";
  EXPECT_FALSE(IsWindowEnabled(button));
  SetEvent(g_scanRelease);
  EXPECT_TRUE(WaitFor([&] { return Text(log).find("Varnok not found\r\n") != std::string::npos; }, 10000))
      << Text(log);
  EXPECT_TRUE(LogText(log).starts_with("\r\nLooking up Varnok..\r\nVarnok not found\r\n")) << Text(log);
  EXPECT_EQ(g_scans.load(), 1);
  EXPECT_TRUE(IsWindowEnabled(button));
  EXPECT_TRUE(IsWindow(dialog_));
}

HWND Focus(DWORD thread) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  return GetGUIThreadInfo(thread, &info) ? info.hwndFocus : nullptr;
}

// Enter with the focus on "Close" presses "Close": while it has the focus it
// is the dialog's default button, as in any dialog.
TEST_F(Win32Dialog, EnterOnClosePressesClose) {
  const HWND close = GetDlgItem(dialog_, IDCANCEL);
  // Keys reach the active window, where the focus is; other tests' windows
  // may come and go meanwhile.
  SetForegroundWindow(dialog_);
  SendMessageA(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(close), TRUE);
  ASSERT_TRUE(WaitFor([&] { return Focus(windowThread_) == close; }, 5000));
  EXPECT_EQ(GetWindowLongA(close, GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  // The dialog ends on the key's press; its release finds no loop.
  PostMessageA(dialog_, WM_KEYDOWN, VK_RETURN, 1);
  ASSERT_TRUE(WaitFor([&] { return !IsWindow(dialog_); }, 10000)) << "Enter on Close left the window open";
  window_.join();
  EXPECT_EQ(result_.load(), IDCANCEL);
  EXPECT_EQ(g_scans.load(), 0) << "Enter on Close started a worker";
  dialog_ = nullptr;
}

// While a run goes on the focus is on the log, where Enter starts nothing;
// when it ends the focus is back on the enabled button.
TEST_F(Win32Dialog, FocusGoesToTheLogAndBack) {
  const HWND button = GetDlgItem(dialog_, IDOK);
  // Keys reach the active window; other tests' windows may take the front.
  SetForegroundWindow(dialog_);
  SendMessageA(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(button), TRUE);
  ASSERT_TRUE(WaitFor([&] { return Focus(windowThread_) == button; }, 5000));
  ASSERT_TRUE(PressEnter(dialog_));
  ASSERT_EQ(WaitForSingleObject(g_scanHeld, 10000), WAIT_OBJECT_0) << "no worker started";
  EXPECT_TRUE(WaitFor([&] { return !IsWindowEnabled(button); }, 2000));
  SetForegroundWindow(dialog_);  // as above: back in front, where the focus shows
  EXPECT_TRUE(WaitFor([&] { return Focus(windowThread_) == GetDlgItem(dialog_, IDC_LOG); }, 5000))
      << "the focus is not on the log during the run";
  EXPECT_EQ(LOWORD(SendMessageA(dialog_, DM_GETDEFID, 0, 0)), IDOK);
  ASSERT_TRUE(PressEnter(dialog_));
  EXPECT_TRUE(IsWindow(dialog_));
  SetEvent(g_scanRelease);
  EXPECT_TRUE(WaitFor([&] { return IsWindowEnabled(button); }, 10000));
  // Other tests' windows may have taken the foreground meanwhile; an
  // inactive dialog gets the focus back when it is activated.
  SetForegroundWindow(dialog_);
  EXPECT_TRUE(WaitFor([&] { return Focus(windowThread_) == button; }, 10000))
      << "the focus is not back on the button";
  EXPECT_EQ(g_scans.load(), 1);
}

// The picture's background is the dialog's own face colour, its receiver drawn on it.
TEST_F(Win32Dialog, PictureSitsOnTheDialogsBackground) {
  HWND picture = nullptr;
  for (HWND child = GetWindow(dialog_, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    if ((GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP) picture = child;
  }
  ASSERT_NE(picture, nullptr);
  const auto bitmap = reinterpret_cast<HBITMAP>(SendMessageA(picture, STM_GETIMAGE, IMAGE_BITMAP, 0));
  ASSERT_NE(bitmap, nullptr);
  BITMAP info{};
  ASSERT_TRUE(GetObjectA(bitmap, sizeof info, &info));
  EXPECT_EQ(info.bmWidth, expected::kPictureWidth);
  EXPECT_EQ(info.bmHeight, expected::kPictureHeight);
  const HDC screen = GetDC(nullptr);
  const HDC memory = CreateCompatibleDC(screen);
  const HGDIOBJ old = SelectObject(memory, bitmap);
  const COLORREF face = GetSysColor(COLOR_3DFACE);
  int faceCorners = 0;
  for (const POINT corner : {POINT{0, 0}, POINT{info.bmWidth - 1, 0}, POINT{0, info.bmHeight - 1},
                             POINT{info.bmWidth - 1, info.bmHeight - 1}})
    faceCorners += GetPixel(memory, corner.x, corner.y) == face;
  const COLORREF middle = GetPixel(memory, info.bmWidth / 2, info.bmHeight / 2);
  SelectObject(memory, old);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  EXPECT_EQ(faceCorners, 4) << "face colour " << std::hex << face;
  EXPECT_NE(middle, face) << "no receiver in the middle of the picture";
}

// System colours changed while the window is open (a dark or high-contrast
// theme chosen): the picture is made again, on the face colour.
TEST_F(Win32Dialog, NewSystemColoursLayThePictureAgain) {
  HWND picture = nullptr;
  for (HWND child = GetWindow(dialog_, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    if ((GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP) picture = child;
  }
  ASSERT_NE(picture, nullptr);
  const LRESULT before = SendMessageA(picture, STM_GETIMAGE, IMAGE_BITMAP, 0);
  SendMessageA(dialog_, WM_SYSCOLORCHANGE, 0, 0);
  const auto after = reinterpret_cast<HBITMAP>(SendMessageA(picture, STM_GETIMAGE, IMAGE_BITMAP, 0));
  ASSERT_NE(after, nullptr);
  EXPECT_NE(reinterpret_cast<LRESULT>(after), before);
  const HDC memory = CreateCompatibleDC(nullptr);
  const HGDIOBJ old = SelectObject(memory, after);
  EXPECT_EQ(GetPixel(memory, 0, 0), GetSysColor(COLOR_3DFACE));
  SelectObject(memory, old);
  DeleteDC(memory);
}

// The picture laid on a dark face and on a white one, at each scaling: the
// face all round, no light box, and the shadow under the receiver a little
// darker than whatever face it falls on.
TEST(Win32DevicePicture, LaidOnAnyFaceColour) {
  for (const COLORREF face : {RGB(0x20, 0x22, 0x25), RGB(0xff, 0xff, 0xff)}) {
    for (const int dpi : {96, 144, 192}) {
      const HBITMAP picture = DevicePictureOn(GetModuleHandleW(nullptr), dpi, face);
      ASSERT_NE(picture, nullptr) << dpi;
      BITMAP info{};
      ASSERT_TRUE(GetObjectW(picture, sizeof info, &info));
      EXPECT_EQ(info.bmWidth, MulDiv(120, dpi, 96));
      EXPECT_EQ(info.bmHeight, MulDiv(72, dpi, 96));
      const HDC memory = CreateCompatibleDC(nullptr);
      const HGDIOBJ old = SelectObject(memory, picture);
      // A point of the 120 x 72 picture at this scaling.
      const auto at = [&](int x, int y) { return GetPixel(memory, MulDiv(x, dpi, 96), MulDiv(y, dpi, 96)); };
      for (const POINT empty :
           {POINT{0, 0}, POINT{119, 0}, POINT{0, 71}, POINT{119, 71}, POINT{100, 20}, POINT{4, 40}})
        EXPECT_EQ(at(empty.x, empty.y), face)
            << std::hex << face << std::dec << " at " << dpi << " dpi, (" << empty.x << ", " << empty.y << ")";
      const COLORREF shadow = at(52, 66);
      for (const int shift : {0, 8, 16}) {
        const int under = static_cast<int>((shadow >> shift) & 0xff),
                  ground = static_cast<int>((face >> shift) & 0xff);
        EXPECT_LE(under, ground) << std::hex << shadow << " on " << face;
        EXPECT_GE(under, ground - ground / 3 - 1) << std::hex << shadow << " on " << face;
      }
      EXPECT_NE(shadow, face) << "no shadow at " << dpi << " dpi";
      EXPECT_NE(at(50, 34), face) << "no receiver";
      SelectObject(memory, old);
      DeleteDC(memory);
      DeleteObject(picture);
    }
  }
}

// The controls' rectangles in the dialog's client area, in template order.
std::vector<RECT> ControlPlaces(HWND dialog) {
  std::vector<RECT> places;
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    RECT place{};
    GetWindowRect(child, &place);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&place), 2);
    places.push_back(place);
  }
  return places;
}

int IconWidth(HWND dialog, WPARAM which) {
  const auto icon = reinterpret_cast<HICON>(SendMessageW(dialog, WM_GETICON, which, 0));
  ICONINFO info{};
  if (icon == nullptr || !GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

// A move to a monitor at 150 % (WM_DPICHANGED, as Windows sends it): the
// window takes the suggested rectangle, every control the template's place
// in the dialog units of Tahoma 10 pt at 144 dots per inch, with that font,
// the picture and the icons their 150 % sizes; moved back, the layout is the
// one the dialog manager made at the start.
TEST_F(Win32Dialog, AMoveToAMonitorOfAnotherScalingLaysItOutForIt) {
  ASSERT_EQ(GetDeviceCaps(GetDC(nullptr), LOGPIXELSY), 96) << "this test starts at 100 %";
  const std::vector<RECT> atStart = ControlPlaces(dialog_);
  ASSERT_EQ(atStart.size(), std::size(expected::kControls));
  RECT before{};
  GetWindowRect(dialog_, &before);
  const RECT suggested{before.left + 40, before.top + 30, before.left + 40 + (before.right - before.left) * 3 / 2,
                       before.top + 30 + (before.bottom - before.top) * 3 / 2};
  SendMessageW(dialog_, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  RECT after{};
  GetWindowRect(dialog_, &after);
  EXPECT_TRUE(EqualRect(&after, &suggested))
      << after.left << "," << after.top << " " << after.right << "," << after.bottom;

  // Tahoma 10 pt at 144 dots per inch, and its dialog base units.
  const HFONT tahoma =
      CreateFontW(-20, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, expected::kFontFace);
  const HDC dc = GetDC(dialog_);
  const HGDIOBJ old = SelectObject(dc, tahoma);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SIZE letters{};
  GetTextExtentPoint32W(dc, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &letters);
  SelectObject(dc, old);
  ReleaseDC(dialog_, dc);
  DeleteObject(tahoma);
  const int unitX = (letters.cx / 26 + 1) / 2, unitY = metrics.tmHeight;
  const std::vector<RECT> at150 = ControlPlaces(dialog_);
  for (std::size_t i = 0; i < at150.size(); ++i) {
    const expected::Control& c = expected::kControls[i];
    SCOPED_TRACE(c.text != nullptr ? c.text : "control " + std::to_string(i));
    EXPECT_EQ(at150[i].left, MulDiv(c.x, unitX, 4));
    EXPECT_EQ(at150[i].top, MulDiv(c.y, unitY, 8));
    if (c.textOrdinal == 0) {  // the picture's control takes the picture's size
      EXPECT_EQ(at150[i].right - at150[i].left, MulDiv(c.width, unitX, 4));
      EXPECT_EQ(at150[i].bottom - at150[i].top, MulDiv(c.height, unitY, 8));
    }
  }
  for (HWND child = GetWindow(dialog_, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP) {  // a picture has no font
      BITMAP picture{};
      ASSERT_TRUE(GetObjectW(reinterpret_cast<HBITMAP>(SendMessageW(child, STM_GETIMAGE, IMAGE_BITMAP, 0)),
                             sizeof picture, &picture));
      EXPECT_EQ(picture.bmWidth, expected::kPictureWidth * 3 / 2);
      EXPECT_EQ(picture.bmHeight, expected::kPictureHeight * 3 / 2);
      continue;
    }
    LOGFONTW font{};
    ASSERT_TRUE(GetObjectW(reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0)), sizeof font, &font));
    EXPECT_EQ(font.lfHeight, -20);
    EXPECT_STREQ(font.lfFaceName, expected::kFontFace);
  }
  EXPECT_EQ(IconWidth(dialog_, ICON_SMALL), 24);
  EXPECT_EQ(IconWidth(dialog_, ICON_BIG), 48);

  SendMessageW(dialog_, WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&before));
  const std::vector<RECT> back = ControlPlaces(dialog_);
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_TRUE(EqualRect(&back[i], &atStart[i])) << "control " << i;
  EXPECT_EQ(IconWidth(dialog_, ICON_SMALL), 16);
  EXPECT_EQ(IconWidth(dialog_, ICON_BIG), 32);
}

// Esc ends the dialog; the log view is gone with it, so a worker that runs on
// writes nowhere.
TEST_F(Win32Dialog, EscEndsTheDialogAndReleasesTheLogView) {
  PostMessageA(dialog_, WM_KEYDOWN, VK_ESCAPE, 0);
  window_.join();
  EXPECT_EQ(result_.load(), IDCANCEL);
  EXPECT_FALSE(IsWindow(dialog_));
  EXPECT_EQ(g_logView.load(), nullptr);
  dialog_ = nullptr;
}

// What a screen reader hears as each control's name, through the system's
// accessibility objects for standard controls.
std::wstring AccessibleName(HWND control) {
  using FromWindow = HRESULT(WINAPI*)(HWND, DWORD, REFIID, void**);
  static const auto fromWindow = reinterpret_cast<FromWindow>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("oleacc.dll"), "AccessibleObjectFromWindow")));
  IAccessible* accessible = nullptr;
  if (fromWindow == nullptr || FAILED(fromWindow(control, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                                                 reinterpret_cast<void**>(&accessible))))
    return L"(no accessible object)";
  VARIANT self{};
  self.vt = VT_I4;
  self.lVal = CHILDID_SELF;
  BSTR name = nullptr;
  std::wstring result = SUCCEEDED(accessible->get_accName(self, &name)) && name != nullptr ? name : L"";
  SysFreeString(name);
  accessible->Release();
  return result;
}

// The buttons by their texts, the edits by the labels before them.
TEST_F(Win32Dialog, EveryControlHasAName) {
  CoInitialize(nullptr);
  EXPECT_EQ(AccessibleName(GetDlgItem(dialog_, IDOK)), L"Find and Program Varnok");
  EXPECT_EQ(AccessibleName(GetDlgItem(dialog_, IDCANCEL)), L"Close");
  EXPECT_EQ(AccessibleName(GetDlgItem(dialog_, IDC_INSTRUCTIONS)), L"Update Instructions:");
  EXPECT_EQ(AccessibleName(GetDlgItem(dialog_, IDC_LOG)), L"Log:");
  CoUninitialize();
}

HWND g_alerted = nullptr;  // the window of the last alert, on the test's thread

void CALLBACK OnAlert(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG, DWORD, DWORD) {
  if (object == OBJID_CLIENT) g_alerted = window;
}

// The run's end is an alert from the log, for a screen reader to read its
// final line.
TEST_F(Win32Dialog, FinalLineIsAnAlertFromTheLog) {
  g_alerted = nullptr;
  const HWINEVENTHOOK hook = SetWinEventHook(EVENT_SYSTEM_ALERT, EVENT_SYSTEM_ALERT, nullptr, OnAlert,
                                             GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
  ASSERT_NE(hook, nullptr);
  ASSERT_TRUE(PressEnter(dialog_));
  ASSERT_EQ(WaitForSingleObject(g_scanHeld, 10000), WAIT_OBJECT_0) << "no worker started";
  SetEvent(g_scanRelease);
  const HWND log = GetDlgItem(dialog_, IDC_LOG);
  // Out-of-context events come through this thread's message queue.
  const bool alerted = WaitFor(
      [&] {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
        return g_alerted == log;
      },
      10000);
  UnhookWinEvent(hook);
  EXPECT_TRUE(alerted);
  EXPECT_NE(Text(log).find("Varnok not found\r\n"), std::string::npos) << Text(log);
}

// Esc while the worker scans: the run's file ends with a line that says so,
// and what the worker logs afterwards goes nowhere.
TEST_F(Win32Dialog, ClosedRunSaysSoInItsFile) {
  ASSERT_TRUE(PressEnter(dialog_));
  ASSERT_EQ(WaitForSingleObject(g_scanHeld, 10000), WAIT_OBJECT_0) << "no worker started";
  PostMessageA(dialog_, WM_KEYDOWN, VK_ESCAPE, 0);
  window_.join();
  dialog_ = nullptr;
  SetEvent(g_scanRelease);
  ASSERT_TRUE(WaitFor([] { return !g_workerThread.load(); }, 10000));
  const std::string path = RunLogPath();
  ASSERT_FALSE(path.empty());
  std::ifstream file(path, std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(test::RunLogTranscript(kept),
            "\r\nLooking up Varnok..\r\nThe window was closed during the update, before the first block "
            "was written\r\n");
}

// A scan that found nothing names the device another program held, as the
// terminal does on standard error.
TEST_F(Win32Dialog, ScanThatFoundNothingNamesTheBusyDevice) {
  char folder[MAX_PATH] = "";
  ASSERT_NE(GetTempPathA(sizeof folder, folder), 0u);
  ASSERT_NE(GetTempFileNameA(folder, "vnk", 0, g_heldPort), 0u);
  const HANDLE held = CreateFileA(g_heldPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  SetPortNameTable(HeldBusyPortNames);
  ASSERT_TRUE(PressEnter(dialog_));
  const HWND log = GetDlgItem(dialog_, IDC_LOG);
  const std::string expected =
      std::string("Varnok not found\r\n") + g_heldPort + " is busy, held by another program\r\n";
  EXPECT_TRUE(WaitFor([&] { return LogText(log).ends_with(expected); }, 10000)) << Text(log);
  ASSERT_TRUE(WaitFor([] { return !g_workerThread.load(); }, 10000));
  CloseHandle(held);
  DeleteFileA(g_heldPort);
}

}  // namespace
