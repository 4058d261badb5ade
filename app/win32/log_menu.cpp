// The Windows log view's context menu, on the window's thread: the edit
// control is subclassed for WM_CONTEXTMENU alone.
#include "log_menu.h"

#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "log/run_log.h"
#include "log/win32/wide_text.h"

namespace {

enum MenuItem : UINT { kCopy = 1, kSelectAll, kCopyAll, kSaveAs, kOpenFolder };

// The edit control's own procedure, kept when it is subclassed: window's
// thread only.
WNDPROC g_editProc = nullptr;

// The extra byte is for the terminator that GetWindowTextA writes: for "hello" the buffer is 6
// bytes, the call returns 5, and the resize drops the terminator. An empty view gives an empty
// string.
std::string ViewText(HWND view) {
  std::string text(static_cast<std::size_t>(GetWindowTextLengthA(view)) + 1, '\0');
  text.resize(static_cast<std::size_t>(GetWindowTextA(view, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Wide all the way: the user's folder may be named in any script, and the
// path may pass MAX_PATH, so the name's buffer is the longest path Windows
// takes.
void SaveAs(HWND view) {
  std::wstring file(32768, L'\0');
  const wchar_t suggested[] = L"varnok-log.txt";
  std::copy(std::begin(suggested), std::end(suggested), file.begin());
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = GetParent(view);
  dialog.lpstrFilter = L"Text files (*.txt, *.log)\0*.txt;*.log\0All files\0*.*\0";
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.lpstrTitle = L"Save Log As";
  dialog.lpstrDefExt = L"txt";
  dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetSaveFileNameW(&dialog)) return;
  file.resize(file.find(L'\0'));
  const std::string chosen = Utf8FromWide(file);
  const std::string error = SaveLogToFile(view, chosen);
  if (!error.empty()) {
    const std::wstring text = WideFromUtf8("The log could not be saved in " + chosen + ": " + error);
    MessageBoxW(GetParent(view), text.c_str(), L"Save Log As", MB_OK | MB_ICONWARNING);
  }
}

// The run logs' folder in Explorer, where support's file is picked up.
void OpenLogFolder(HWND view) {
  const std::string folder = RunLogDirectory();
  if (folder.empty()) return;
  CreateDirectoryW(WidePath(folder).c_str(), nullptr);  // before the first run it may not exist yet
  const std::wstring wide = WideFromUtf8(folder);
  ShellExecuteW(GetParent(view), L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void ShowMenu(HWND view, LPARAM at) {
  POINT point{static_cast<short>(LOWORD(at)), static_cast<short>(HIWORD(at))};
  if (at == static_cast<LPARAM>(-1)) {  // from the keyboard: at the view's corner
    point = {0, 0};
    ClientToScreen(view, &point);
  }
  DWORD start = 0, end = 0;
  SendMessageA(view, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  const HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  AppendMenuA(menu, MF_STRING | (start == end ? MF_GRAYED : 0), kCopy, "&Copy");
  AppendMenuA(menu, MF_STRING, kSelectAll, "Select &All");
  AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(menu, MF_STRING, kCopyAll, "Copy All");
  AppendMenuA(menu, MF_STRING, kSaveAs, "Save Log As...");
  AppendMenuA(menu, MF_STRING | (RunLogDirectory().empty() ? MF_GRAYED : 0), kOpenFolder, "Open Log Folder");
  const UINT chosen =
      static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, point.x, point.y, 0, view, nullptr));
  DestroyMenu(menu);
  switch (chosen) {
    case kCopy: SendMessageA(view, WM_COPY, 0, 0); break;
    case kSelectAll: SendMessageA(view, EM_SETSEL, 0, -1); break;
    case kCopyAll: (void)CopyLogToClipboard(view); break;
    case kSaveAs: SaveAs(view); break;
    case kOpenFolder: OpenLogFolder(view); break;
    default: break;
  }
}

LRESULT CALLBACK LogEditProc(HWND view, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CONTEXTMENU) {
    ShowMenu(view, lParam);
    return 0;
  }
  return CallWindowProcA(g_editProc, view, message, wParam, lParam);
}

}  // namespace

void InstallLogMenu(HWND view) {
  if (view == nullptr || g_editProc != nullptr) return;
  g_editProc =
      reinterpret_cast<WNDPROC>(SetWindowLongPtrA(view, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(LogEditProc)));
}

bool CopyLogToClipboard(HWND view) {
  const std::string text = ViewText(view);
  const HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
  if (memory == nullptr) return false;
  if (void* bytes = GlobalLock(memory)) {
    std::memcpy(bytes, text.c_str(), text.size() + 1);
    GlobalUnlock(memory);
  }
  if (!OpenClipboard(view)) {
    GlobalFree(memory);
    return false;
  }
  EmptyClipboard();
  const bool placed = SetClipboardData(CF_TEXT, memory) != nullptr;
  CloseClipboard();
  // Once placed, the memory belongs to the system and must not be freed here; after a failure it
  // is still ours.
  if (!placed) GlobalFree(memory);
  return placed;
}

std::string SaveLogToFile(HWND view, const std::string& file) {
  const std::string text = ViewText(view);
  const HANDLE out = CreateFileW(WidePath(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return SystemErrorText(GetLastError());
  DWORD written = 0;
  const BOOL ok = WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(out);
  if (!ok || written != text.size()) return SystemErrorText(ok ? ERROR_WRITE_FAULT : error);
  return {};
}
