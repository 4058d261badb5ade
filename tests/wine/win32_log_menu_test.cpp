// The Windows log view's menu entries: "Copy All" puts the whole log on the
// clipboard and "Save Log As..." writes it to the chosen file, "\r\n" line
// ends and all, or says why not. Needs no display (Wine's null driver will do).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "log_menu.h"

namespace {

const char kLog[] = "\r\nLooking up Varnok..\r\nCOM3 Opened\r\nChecking COM3... found a Varnok\r\n";

HWND MakeView() {
  const HWND view = CreateWindowExA(0, "EDIT", kLog, WS_POPUP | ES_MULTILINE | ES_READONLY, 0, 0, 400, 80, nullptr,
                                    nullptr, GetModuleHandleA(nullptr), nullptr);
  if (view != nullptr) InstallLogMenu(view);
  return view;
}

std::string ReadAll(const std::string& path) {
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
    std::fclose(file);
  }
  return text;
}

TEST(Win32LogMenu, CopyAllPutsTheWholeLogOnTheClipboard) {
  const HWND view = MakeView();
  ASSERT_NE(view, nullptr);
  SendMessageA(view, EM_SETSEL, 2, 5);  // a selection does not narrow it
  ASSERT_TRUE(CopyLogToClipboard(view));
  ASSERT_TRUE(OpenClipboard(nullptr));
  const HANDLE data = GetClipboardData(CF_TEXT);
  const char* text = data != nullptr ? static_cast<const char*>(GlobalLock(data)) : nullptr;
  const std::string copied = text != nullptr ? text : "(nothing)";
  if (text != nullptr) GlobalUnlock(data);
  CloseClipboard();
  EXPECT_EQ(copied, kLog);
  DestroyWindow(view);
}

TEST(Win32LogMenu, SaveLogWritesTheViewOrSaysWhyNot) {
  const HWND view = MakeView();
  ASSERT_NE(view, nullptr);
  char folder[MAX_PATH] = {};
  ASSERT_NE(GetTempPathA(sizeof folder, folder), 0u);
  const std::string file = std::string(folder) + "varnok-log-menu-test.txt";
  EXPECT_EQ(SaveLogToFile(view, file), "");
  EXPECT_EQ(ReadAll(file), kLog);
  DeleteFileA(file.c_str());
  EXPECT_NE(SaveLogToFile(view, std::string(folder) + "no-such-folder\\varnok.txt"), "");
  DestroyWindow(view);
}

}  // namespace
