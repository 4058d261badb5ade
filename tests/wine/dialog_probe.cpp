// dialog-probe: looks at a running varnok-updater.exe from another process,
// for the test that starts the program as a user would (scripts/wine-test).
//   dialog-probe find             wait for the window; print where its buttons are
//   dialog-probe layout           compare the window with dialog template 102
//   dialog-probe fits             every control inside the window, its text not
//                                 cut (the check at a display scaling); prints
//                                 the screen's dots per inch
//   dialog-probe button           print "enabled" or "disabled"
//   dialog-probe wait-log TEXT S  wait up to S seconds for TEXT in the log view,
//                                 then print the log; "\r\n" in TEXT is a line end
//   dialog-probe key enter|esc    press the key in the window (its message
//                                 loop sees it as from the keyboard)
//   dialog-probe focus            print the ID of the control with the focus
//                                 ("none" if no control of the window has it)
//   dialog-probe gone S           wait up to S seconds for the window to go
// Exit code 0 when the check holds, 1 when it does not, 2 on bad usage.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "expected_dialog.h"

namespace {

// The dialog once it is shown: it exists earlier, while it initialises and
// before it has been put in its place.
HWND FindDialog(DWORD limitMs) {
  for (DWORD waited = 0;; waited += 50) {
    const HWND dialog = FindWindowA(nullptr, expected::kCaption);
    if (dialog != nullptr && IsWindowVisible(dialog)) return dialog;
    if (waited >= limitMs) return nullptr;
    Sleep(50);
  }
}

// The text of a window in another process: WM_GETTEXT is carried across.
std::string RemoteText(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return "<no answer>";
  std::vector<char> text(length + 1, '\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutA(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                      5000, &copied);
  return std::string(text.data(), copied);
}

// An empty dialog of our own with the template's font, which it measures
// the way dialogs do.
HWND CreateMeasureDialog() {
  alignas(4) static uint8_t buffer[256] = {};
  std::size_t at = 0;
  const auto word = [&](uint32_t v) {
    buffer[at++] = static_cast<uint8_t>(v);
    buffer[at++] = static_cast<uint8_t>(v >> 8);
  };
  const auto dword = [&](uint32_t v) {
    word(v & 0xFFFF);
    word(v >> 16);
  };
  word(1);
  word(0xFFFF);
  dword(0);
  dword(0);
  dword(WS_POPUP | DS_SETFONT);
  word(0);
  for (int i = 0; i < 4; ++i) word(0);
  word(0);  // menu
  word(0);  // class
  word(0);  // title
  word(expected::kFontPoints);
  word(FW_NORMAL);
  buffer[at++] = 0;
  buffer[at++] = DEFAULT_CHARSET;
  for (const wchar_t c : expected::kFontFace) word(c);
  return CreateDialogIndirectParamW(
      nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(buffer), nullptr,
      [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
}

// Dialog units to pixels for the template's font.
RECT MapDialogUnits(int x, int y, int width, int height) {
  const HWND measure = CreateMeasureDialog();
  RECT rect{x, y, x + width, y + height};
  MapDialogRect(measure, &rect);
  DestroyWindow(measure);
  return rect;
}

std::vector<HWND> Children(HWND dialog) {
  std::vector<HWND> children;
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
    children.push_back(child);
  return children;
}

bool Same(const char* what, const RECT& got, const RECT& want) {
  if (EqualRect(&got, &want)) return true;
  std::printf("%s at %ld,%ld %ldx%ld, not %ld,%ld %ldx%ld\n", what, got.left, got.top, got.right - got.left,
              got.bottom - got.top, want.left, want.top, want.right - want.left, want.bottom - want.top);
  return false;
}

int Layout(HWND dialog) {
  bool ok = true;
  const auto fail = [&](const std::string& message) {
    std::printf("%s\n", message.c_str());
    ok = false;
  };
  const LONG style = GetWindowLongA(dialog, GWL_STYLE);
  const LONG exStyle = GetWindowLongA(dialog, GWL_EXSTYLE);
  if ((style & (WS_POPUP | WS_CAPTION)) != (WS_POPUP | WS_CAPTION)) fail("not a popup with a caption");
  if (style & (WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME))
    fail("system menu, minimise or maximise box, or a sizing frame");
  if (!(exStyle & WS_EX_APPWINDOW)) fail("no WS_EX_APPWINDOW");
  if (!(exStyle & WS_EX_DLGMODALFRAME)) fail("no modal frame");

  RECT client;
  GetClientRect(dialog, &client);
  ok &= Same("client area", client, MapDialogUnits(0, 0, expected::kDialogWidth, expected::kDialogHeight));

  const std::vector<HWND> children = Children(dialog);
  if (children.size() != std::size(expected::kControls)) {
    fail("the window has " + std::to_string(children.size()) + " controls");
    return 1;
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    const expected::Control& want = expected::kControls[i];
    const HWND child = children[i];
    const std::string name = "control " + std::to_string(i);
    char className[32] = "";
    GetClassNameA(child, className, sizeof className);
    const char* wantClass = want.windowClass == expected::kButtonClass ? "Button"
                            : want.windowClass == expected::kEditClass ? "Edit"
                                                                       : "Static";
    if (_stricmp(className, wantClass) != 0) fail(name + " is a " + className);
    if (static_cast<uint16_t>(GetDlgCtrlID(child)) != want.id) fail(name + " has another id");
    RECT rect;
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    RECT wantRect = MapDialogUnits(want.x, want.y, want.width, want.height);
    if (want.text == nullptr) {  // the picture takes the bitmap's size, drawn for the display's scaling
      const HDC screen = GetDC(nullptr);
      const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
      ReleaseDC(nullptr, screen);
      wantRect.right = wantRect.left + MulDiv(expected::kPictureWidth, dpi, 96);
      wantRect.bottom = wantRect.top + MulDiv(expected::kPictureHeight, dpi, 96);
    }
    ok &= Same(name.c_str(), rect, wantRect);
    // The log fills as it goes, the picture's text is its bitmap, and a
    // build for another firmware spells its own version in the banner.
    const bool otherFirmware = want.text == expected::kBanner && std::strcmp(kFirmwareVersion, "1.6.3") != 0;
    if (want.id != expected::kLogId && want.text != nullptr && !otherFirmware) {
      const std::string text = RemoteText(child);
      const std::string wantText = want.id == expected::kInstructionsId ? expected::Instructions() : want.text;
      if (text != wantText) fail(name + " reads '" + text + "', not '" + wantText + "'");
    }
    const LONG childStyle = GetWindowLongA(child, GWL_STYLE);
    if (childStyle & (WS_VSCROLL | WS_HSCROLL)) fail(name + " has a scroll bar");
    if (want.id == expected::kInstructionsId && (childStyle & WS_BORDER)) fail(name + " has a border");
    if (want.id == expected::kLogId && !(GetWindowLongA(child, GWL_EXSTYLE) & WS_EX_STATICEDGE))
      fail(name + " has no static edge");
  }
  char caption[128] = "";
  GetWindowTextA(dialog, caption, sizeof caption);
  if (std::strcmp(caption, expected::kCaption) != 0) fail(std::string("caption '") + caption + "'");
  std::printf(ok ? "layout as the template\n" : "layout differs\n");
  return ok ? 0 : 1;
}

// The template's font as the dialog has it at this display's scaling, taken
// from an empty dialog of our own (a font handle does not cross processes).
struct Measure {
  HWND dialog;
  HDC dc;
  HGDIOBJ old;
  int lineHeight;
};

Measure StartMeasure() {
  Measure measure{};
  measure.dialog = CreateMeasureDialog();
  measure.dc = GetDC(measure.dialog);
  measure.old =
      SelectObject(measure.dc, reinterpret_cast<HGDIOBJ>(SendMessageW(measure.dialog, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics{};
  GetTextMetricsW(measure.dc, &metrics);
  measure.lineHeight = metrics.tmHeight;
  return measure;
}

void EndMeasure(const Measure& measure) {
  SelectObject(measure.dc, measure.old);
  ReleaseDC(measure.dialog, measure.dc);
  DestroyWindow(measure.dialog);
}

int TextWidth(const Measure& measure, const std::string& text) {
  SIZE size{};
  GetTextExtentPoint32A(measure.dc, text.data(), static_cast<int>(text.size()), &size);
  return size.cx;
}

int Fits(HWND dialog) {
  bool ok = true;
  const auto fail = [&](const std::string& message) {
    std::printf("%s\n", message.c_str());
    ok = false;
  };
  const Measure measure = StartMeasure();
  const HDC screen = GetDC(nullptr);
  std::printf("%d dots per inch\n", GetDeviceCaps(screen, LOGPIXELSY));
  ReleaseDC(nullptr, screen);
  RECT client;
  GetClientRect(dialog, &client);
  for (const HWND child : Children(dialog)) {
    if (!IsWindowVisible(child)) continue;  // the log's label, for screen readers only
    char className[32] = "";
    GetClassNameA(child, className, sizeof className);
    const std::string text = RemoteText(child);
    const std::string name = std::string(className) + " '" + text.substr(0, 24) + "'";
    RECT rect;
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    if (rect.left < client.left || rect.top < client.top || rect.right > client.right ||
        rect.bottom > client.bottom)
      fail(name + " reaches out of the window");
    RECT inside;
    GetClientRect(child, &inside);
    const LONG style = GetWindowLongA(child, GWL_STYLE);
    if (_stricmp(className, "Edit") == 0) {
      if (GetDlgCtrlID(child) != expected::kInstructionsId) continue;  // the log scrolls
      // The edit's own wrapping: all its lines below each other in its height.
      DWORD_PTR lines = 0;
      SendMessageTimeoutA(child, EM_GETLINECOUNT, 0, 0, SMTO_ABORTIFHUNG, 5000, &lines);
      if (static_cast<LONG>(lines) * measure.lineHeight > inside.bottom)
        fail(name + ": " + std::to_string(lines) + " lines of " + std::to_string(measure.lineHeight) +
             " pixels in " + std::to_string(inside.bottom));
    } else if (!text.empty() && (style & SS_TYPEMASK) != SS_BITMAP) {
      // Buttons and labels: one line, with a button's edges beside it.
      const int margin = _stricmp(className, "Button") == 0 ? 8 : 0;
      const int width = TextWidth(measure, text);
      if (width + margin > inside.right)
        fail(name + ": text " + std::to_string(width) + " pixels wide in " + std::to_string(inside.right));
      if (measure.lineHeight > inside.bottom)
        fail(name + ": text " + std::to_string(measure.lineHeight) + " pixels high in " +
             std::to_string(inside.bottom));
    }
  }
  EndMeasure(measure);
  std::printf(ok ? "every control fits\n" : "controls do not fit\n");
  return ok ? 0 : 1;
}

// Screen positions of the buttons' centres, for a pointer to click.
int Find(HWND dialog) {
  for (const int id : {IDOK, IDCANCEL}) {
    RECT rect;
    GetWindowRect(GetDlgItem(dialog, id), &rect);
    std::printf("%s %ld %ld\n", id == IDOK ? "program" : "close", (rect.left + rect.right) / 2,
                (rect.top + rect.bottom) / 2);
  }
  RECT frame;
  GetWindowRect(dialog, &frame);
  std::printf("window %ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left,
              frame.bottom - frame.top);
  return 0;
}

std::string Unescape(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '\\' && p[1] == 'r')
      out += '\r', ++p;
    else if (p[0] == '\\' && p[1] == 'n')
      out += '\n', ++p;
    else
      out += *p;
  }
  return out;
}

int WaitLog(HWND dialog, const std::string& wanted, int seconds) {
  const HWND log = GetDlgItem(dialog, expected::kLogId);
  std::string text;
  for (int waited = 0; waited <= seconds * 10; ++waited) {
    text = RemoteText(log);
    if (text.find(wanted) != std::string::npos) break;
    Sleep(100);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return text.find(wanted) != std::string::npos ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  // Measures in the display's own pixels, as the updater (per-monitor aware) does.
  SetProcessDPIAware();
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "gone") {
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    for (int waited = 0; waited <= seconds * 10; ++waited) {
      if (FindWindowA(nullptr, expected::kCaption) == nullptr) return 0;
      Sleep(100);
    }
    std::printf("the window is still there\n");
    return 1;
  }
  const HWND dialog = FindDialog(20000);
  if (dialog == nullptr) {
    std::printf("no window '%s'\n", expected::kCaption);
    return 1;
  }
  if (command == "find") return Find(dialog);
  if (command == "layout") return Layout(dialog);
  if (command == "fits") return Fits(dialog);
  if (command == "button") {
    std::printf(IsWindowEnabled(GetDlgItem(dialog, IDOK)) ? "enabled\n" : "disabled\n");
    return 0;
  }
  if (command == "focus") {
    GUITHREADINFO thread{};
    thread.cbSize = sizeof thread;
    const bool ours = GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &thread) &&
                      thread.hwndFocus != nullptr && GetParent(thread.hwndFocus) == dialog;
    if (ours)
      std::printf("%d\n", GetDlgCtrlID(thread.hwndFocus));
    else
      std::printf("none\n");
    return 0;
  }
  if (command == "key" && argc == 3) {
    const WPARAM key = std::strcmp(argv[2], "enter") == 0 ? VK_RETURN : VK_ESCAPE;
    PostMessageA(dialog, WM_KEYDOWN, key, 1);
    PostMessageA(dialog, WM_KEYUP, key, 0xC0000001);
    return 0;
  }
  if (command == "wait-log" && argc == 4) return WaitLog(dialog, Unescape(argv[2]), std::atoi(argv[3]));
  return 2;
}
