// The updater dialog at the DPI of the monitor it is on. Windows tells a
// per-monitor aware window of a move to a monitor of another scaling with
// WM_DPICHANGED; the dialog is then laid out again as if it had been made
// there: the template's font for that DPI, every control at its template
// place in that font's dialog units, the window in the rectangle the system
// suggests.
#pragma once

#include <windows.h>

// The DPI the window is drawn for: its monitor's under per-monitor awareness
// (Windows 10 1607 on), the system's on older versions.
int WindowDpi(HWND window);

// Turns the system's own scaling of a dialog off (Windows 10 1703 on, which
// scales a per-monitor aware dialog's controls and fonts but not its
// picture), so that LayOutForDpi is the one layout on every version.
void TakeOverDpiScaling(HWND dialog);

// The icon `id` of `instance` at the size a small (`small`) or large icon has
// at `dpi`: 16 or 32 pixels at 100 %, 24 or 48 at 150 %. The caller destroys it.
HICON IconForDpi(HINSTANCE instance, UINT id, bool small, int dpi);

// Lays `dialog`, made from template `templateId` of `instance`, out for `dpi`
// in `suggested` (screen coordinates). Returns the font made for it, which
// every control now uses and the caller deletes once it is replaced or the
// dialog has gone; null, with nothing changed, if the template cannot be read.
HFONT LayOutForDpi(HWND dialog, HINSTANCE instance, UINT templateId, int dpi, const RECT& suggested);
