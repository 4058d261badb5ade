// The dialog laid out again from its template for a new DPI.
#include "dpi_layout.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Calls of later Windows versions, looked up so that the program still runs
// on the versions before them.
template <typename Call>
Call UserCall(const char* name) {
  const HMODULE user = GetModuleHandleW(L"user32.dll");
  return user == nullptr ? nullptr : reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(user, name)));
}

// What the layout takes from the template: its font and its controls'
// places in dialog units, in the order the dialog manager made them.
struct DialogTemplate {
  int pointSize = 0;
  int weight = FW_NORMAL;
  bool italic = false;
  int charset = DEFAULT_CHARSET;
  std::wstring typeface;
  std::vector<RECT> controls;  // left, top, width, height
};

// Reads DIALOGEX's binary form (DLGTEMPLATEEX and its DLGITEMTEMPLATEEX
// items), which has no declared structure in the headers.
class TemplateReader {
 public:
  TemplateReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool Ok() const { return m_ok; }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Take(2)); }
  std::uint32_t Dword() { return static_cast<std::uint32_t>(Take(4)); }
  std::int16_t Short() { return static_cast<std::int16_t>(Word()); }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(Take(1)); }
  std::wstring String() {
    std::wstring text;
    for (std::uint16_t c = Word(); m_ok && c != 0; c = Word()) text += static_cast<wchar_t>(c);
    return text;
  }
  // A name or an ordinal: 0 for none, 0xFFFF then the ordinal, else a string.
  void NameOrOrdinal() {
    const std::uint16_t first = Word();
    if (first == 0xFFFF) {
      (void)Word();
    } else if (first != 0) {
      (void)String();
    }
  }
  void Skip(std::size_t count) { Take(0, count); }
  void AlignToDword() { Skip((4 - m_at % 4) % 4); }

 private:
  std::uint64_t Take(int width, std::size_t skip = 0) {
    const std::size_t count = width > 0 ? static_cast<std::size_t>(width) : skip;
    if (!m_ok || m_at + count > m_size) {
      m_ok = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(m_data[m_at + i]) << (8 * i);
    m_at += count;
    return value;
  }
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
  bool m_ok = true;
};

bool ReadTemplate(HINSTANCE instance, UINT id, DialogTemplate& out) {
  const HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(id), reinterpret_cast<LPCWSTR>(RT_DIALOG));
  const HGLOBAL loaded = found != nullptr ? LoadResource(instance, found) : nullptr;
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return false;
  TemplateReader read(static_cast<const std::uint8_t*>(data), SizeofResource(instance, found));
  if (read.Word() != 1 || read.Word() != 0xFFFF) return false;  // DIALOGEX only
  (void)read.Dword();                                           // help ID
  (void)read.Dword();                                           // extended style
  const std::uint32_t style = read.Dword();
  const std::uint16_t count = read.Word();
  read.Skip(8);          // the dialog's own place
  read.NameOrOrdinal();  // menu
  read.NameOrOrdinal();  // class
  (void)read.String();   // caption
  if ((style & DS_SETFONT) == 0) return false;
  out.pointSize = read.Word();
  out.weight = read.Word();
  out.italic = read.Byte() != 0;
  out.charset = read.Byte();
  out.typeface = read.String();
  for (std::uint16_t i = 0; i < count && read.Ok(); ++i) {
    read.AlignToDword();
    read.Skip(12);  // help ID, extended style, style
    RECT place{};
    place.left = read.Short();
    place.top = read.Short();
    place.right = read.Short();   // width
    place.bottom = read.Short();  // height
    (void)read.Dword();           // ID
    read.NameOrOrdinal();         // class
    read.NameOrOrdinal();         // text
    read.Skip(read.Word());       // creation data
    out.controls.push_back(place);
  }
  return read.Ok() && out.controls.size() == count;
}

// The font's dialog base units, as the dialog manager takes them: the
// average width of the Latin letters and the font's height.
void BaseUnits(HWND dialog, HFONT font, int& x, int& y) {
  const HDC dc = GetDC(dialog);
  const HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SIZE size{};
  const wchar_t letters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  GetTextExtentPoint32W(dc, letters, 52, &size);
  SelectObject(dc, old);
  ReleaseDC(dialog, dc);
  x = (size.cx / 26 + 1) / 2;
  y = metrics.tmHeight;
}

}  // namespace

int WindowDpi(HWND window) {
  using GetDpiForWindowCall = UINT(WINAPI*)(HWND);
  if (const auto forWindow = UserCall<GetDpiForWindowCall>("GetDpiForWindow"))
    if (const UINT dpi = forWindow(window); dpi != 0) return static_cast<int>(dpi);
  const HDC dc = GetDC(window);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(window, dc);
  return dpi;
}

void TakeOverDpiScaling(HWND dialog) {
  using BehaviorCall = BOOL(WINAPI*)(HWND, DIALOG_DPI_CHANGE_BEHAVIORS, DIALOG_DPI_CHANGE_BEHAVIORS);
  if (const auto behavior = UserCall<BehaviorCall>("SetDialogDpiChangeBehavior"))
    behavior(dialog, DDC_DISABLE_ALL, DDC_DISABLE_ALL);
}

HICON IconForDpi(HINSTANCE instance, UINT id, bool small, int dpi) {
  using MetricsCall = int(WINAPI*)(int, UINT);
  const int metric = small ? SM_CXSMICON : SM_CXICON;
  int size = 0;
  if (const auto forDpi = UserCall<MetricsCall>("GetSystemMetricsForDpi"))
    size = forDpi(metric, static_cast<UINT>(dpi));
  if (size <= 0) size = MulDiv(small ? 16 : 32, dpi, 96);
  return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

HFONT LayOutForDpi(HWND dialog, HINSTANCE instance, UINT templateId, int dpi, const RECT& suggested) {
  DialogTemplate layout;
  if (!ReadTemplate(instance, templateId, layout)) return nullptr;
  const HFONT font =
      CreateFontW(-MulDiv(layout.pointSize, dpi, 72), 0, 0, 0, layout.weight, layout.italic, FALSE, FALSE,
                  static_cast<DWORD>(layout.charset), OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                  DEFAULT_PITCH | FF_DONTCARE, layout.typeface.c_str());
  if (font == nullptr) return nullptr;
  int unitX = 0, unitY = 0;
  BaseUnits(dialog, font, unitX, unitY);
  // The window first, so that the controls are placed in its new client area.
  SetWindowPos(dialog, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  std::size_t index = 0;
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr && index < layout.controls.size();
       child = GetWindow(child, GW_HWNDNEXT), ++index) {
    const RECT& place = layout.controls[index];
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    SetWindowPos(child, nullptr, MulDiv(place.left, unitX, 4), MulDiv(place.top, unitY, 8),
                 MulDiv(place.right, unitX, 4), MulDiv(place.bottom, unitY, 8), SWP_NOZORDER | SWP_NOACTIVATE);
  }
  InvalidateRect(dialog, nullptr, TRUE);
  return font;
}
