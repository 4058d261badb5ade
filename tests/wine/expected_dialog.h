// The updater window as it must be, written out independently of the
// resource script: dialog template 102 with every control's rectangle (dialog
// units), style and text, for the tests that read the template back and that
// measure the running window.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "varnok_settings.h"

namespace expected {

constexpr int kDialogId = 102;
constexpr int kIconId = 128;
constexpr int kBitmapId = 129;
constexpr int kInstructionsId = 1000;
constexpr int kLogId = 1001;
constexpr uint16_t kNoId = 0xFFFF;  // static controls

constexpr DWORD kDialogStyle = WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME | DS_SETFONT;
constexpr DWORD kDialogExStyle = WS_EX_APPWINDOW;
constexpr int kDialogWidth = 303;
constexpr int kDialogHeight = 193;
constexpr int kFontPoints = 10;
constexpr const wchar_t kFontFace[] = L"Tahoma";
constexpr const char kCaption[] = "Varnok Firmware Updater - Morvane Electronics Corp.";

constexpr const char kBanner[] = "V a r n o k   F i r m w a r e  V e r s i o n  1 . 6 . 3";

// Predefined control classes of dialog templates.
constexpr uint16_t kButtonClass = 0x0080;
constexpr uint16_t kEditClass = 0x0081;
constexpr uint16_t kStaticClass = 0x0082;

struct Control {
  uint16_t id;
  uint16_t windowClass;
  const char* text;      // nullptr: empty (edits) or a resource ordinal (the picture)
  uint16_t textOrdinal;  // the picture's bitmap
  int x, y, width, height;
  DWORD style;
  DWORD exStyle;
};

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// In the template's order.
constexpr Control kControls[] = {
    {IDOK, kButtonClass, "Find and Program Varnok", 0, 7, 172, 117, 14, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
    {IDCANCEL, kButtonClass, "Close", 0, 179, 172, 117, 14, kChild | WS_TABSTOP | BS_PUSHBUTTON, 0},
    {kNoId, kStaticClass, kBanner, 0, 7, 7, 289, 8, kChild | WS_GROUP | SS_CENTER, 0},
    // Each edit's label just before it, which names it for a screen reader.
    {kNoId, kStaticClass, "Update Instructions:", 0, 73, 22, 171, 8, kChild | WS_GROUP | SS_LEFT, 0},
    // No border and no scroll bar.
    {kInstructionsId, kEditClass, "", 0, 88, 32, 208, 84, kChild | WS_TABSTOP | ES_MULTILINE | ES_READONLY, 0},
    {kNoId, kStaticClass, "Log:", 0, 7, 119, 289, 8, WS_CHILD | SS_LEFT, 0},  // never shown
    // An edit's usual border with a static edge; no scroll bar.
    {kLogId, kEditClass, "", 0, 7, 119, 289, 46,
     kChild | WS_TABSTOP | WS_BORDER | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, WS_EX_STATICEDGE},
    {kNoId, kStaticClass, nullptr, kBitmapId, 7, 44, 69, 36, kChild | SS_BITMAP, 0},
};

constexpr int kPictureWidth = 120;  // pixels; the picture control takes the bitmap's size
constexpr int kPictureHeight = 72;
constexpr int kPictureBits = 32;  // with alpha: the dialog lays it on its face colour

constexpr WORD kVersion[4] = {1, 0, 0, 1};

// The instructions put into control 1000, with the build's support contacts.
inline std::string Instructions() {
  return std::string(
             "1) Move the power switch on Varnok to 'ADS-B' position.\r\n"
             "2) Move the mode switch on Varnok to 'Apple'\r\n"
             "3) Plug the Varnok into a USB port on the computer.\r\n"
             "4) Click the \"Find and Program\" button below to start the update.\r\n"
             "\r\n"
             "Please contact Customer Support at ") +
         kSupportPhone + " or " + kSupportEmail + " if you have any questions.";
}

}  // namespace expected
