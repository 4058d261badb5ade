// The receiver's picture in the Windows dialog: the rendering made for the
// display's scaling (res/device*.bmp, 32 bits with alpha) laid on a colour,
// the dialog's own face colour, so that it sits on the dialog's background
// in any system colours, light or dark, with no box around it.
#pragma once

#include <windows.h>

constexpr int kDevicePictureWidth = 120;  // at 100 %, as the template's bitmap
constexpr int kDevicePictureHeight = 72;

// The picture for `dpi` on `background`, 24 bits, at the size that scaling
// gives 120 x 72: the rendering made for it, or the next larger one scaled
// down. The caller owns it; nullptr where no rendering could be loaded.
HBITMAP DevicePictureOn(HINSTANCE instance, int dpi, COLORREF background);
