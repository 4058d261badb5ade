// Dialog template 102, the updater window's layout in dialog units, and the
// conversion of dialog units to pixels from the dialog font.
#pragma once

#include <QFont>
#include <QRect>
#include <span>

#include "app/resource.h"

constexpr int kDialogFontPoints = 10;
constexpr const char kDialogFontFamily[] = "Tahoma";
constexpr const char kDialogCaption[] = "Varnok Firmware Updater - Morvane Electronics Corp.";

// A rectangle in dialog units: a quarter of the font's average character
// width across, an eighth of its height down.
struct DialogRect {
  int x, y, width, height;
};

enum class ControlKind {
  kDefaultButton,
  kButton,
  kCentredText,
  kLeftText,
  kInstructionsEdit,  // multi-line, read-only, no border
  kLogEdit,           // multi-line, read-only, static edge
  kPicture,           // takes the size of its bitmap
};

struct TemplateControl {
  int id;
  ControlKind kind;
  const char* objectName;  // how the window and the tests find the control
  const char* text;        // nullptr: set by the window (banner, edits, picture)
  DialogRect rect;
};

constexpr int kDialogWidth = 303;
constexpr int kDialogHeight = 193;

// In the template's order, which is also the tab order.
constexpr TemplateControl kDialogControls[] = {
    {IDOK, ControlKind::kDefaultButton, "IDOK", "Find and Program Varnok", {7, 172, 117, 14}},
    {IDCANCEL, ControlKind::kButton, "IDCANCEL", "Close", {179, 172, 117, 14}},
    {IDC_STATIC, ControlKind::kCentredText, "banner", nullptr, {7, 7, 289, 8}},
    {IDC_INSTRUCTIONS, ControlKind::kInstructionsEdit, "IDC_INSTRUCTIONS", nullptr, {88, 32, 208, 84}},
    {IDC_LOG, ControlKind::kLogEdit, "IDC_LOG", nullptr, {7, 119, 289, 46}},
    {IDC_STATIC, ControlKind::kLeftText, "instructionsHeading", "Update Instructions:", {73, 22, 171, 8}},
    {IDB_DEVICE_PICTURE, ControlKind::kPicture, "IDB_DEVICE_PICTURE", nullptr, {7, 44, 69, 36}},
};

// Pixels per 4 horizontal and per 8 vertical dialog units.
struct DialogBaseUnits {
  int x = 0;  // the font's average character width
  int y = 0;  // the font's cell height
};

// Integer a * b / c rounded half away from zero, as the conversion does.
constexpr int MulDiv(int a, int b, int c) {
  const long long product = static_cast<long long>(a) * b;
  const long long half = c / 2;
  return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

// The template's font: "Tahoma" at 10 points on this screen, with the
// system's fallback where it is missing.
QFont DialogFont();

// Average width of the 52 Latin letters (rounded as the template system
// rounds it) and the cell height from the font's Windows ascent and descent.
DialogBaseUnits BaseUnitsOf(const QFont& font);

QRect DialogRectToPixels(const DialogRect& rect, DialogBaseUnits units);
