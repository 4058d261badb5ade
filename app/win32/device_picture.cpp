// The receiver's picture laid on the dialog's colour and scaled for the
// display. Blended here, pixel by pixel, rather than drawn with AlphaBlend:
// the static control then shows a plain bitmap, the same on every Windows
// version and under Wine.
#include "device_picture.h"

#include <cstdint>

#include "app/resource.h"

namespace {

// `picture` at `width` x `height`, smoothed; the same bitmap where it has that
// size already or cannot be scaled.
HBITMAP ScaledTo(HBITMAP picture, int width, int height) {
  BITMAP info{};
  if (picture == nullptr || !GetObjectW(picture, sizeof info, &info) ||
      (info.bmWidth == width && info.bmHeight == height))
    return picture;
  const HDC screen = GetDC(nullptr);
  const HDC from = CreateCompatibleDC(screen);
  const HDC to = CreateCompatibleDC(screen);
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = width;
  format.bmiHeader.biHeight = height;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP scaled = CreateDIBSection(screen, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (scaled != nullptr) {
    const HGDIOBJ oldFrom = SelectObject(from, picture);
    const HGDIOBJ oldTo = SelectObject(to, scaled);
    SetStretchBltMode(to, HALFTONE);
    SetBrushOrgEx(to, 0, 0, nullptr);
    StretchBlt(to, 0, 0, width, height, from, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    SelectObject(to, oldTo);
    SelectObject(from, oldFrom);
  }
  DeleteDC(to);
  DeleteDC(from);
  ReleaseDC(nullptr, screen);
  if (scaled == nullptr) return picture;
  DeleteObject(picture);
  return scaled;
}

// One channel of `art` over `ground` at the art's opacity (not premultiplied).
uint8_t Over(uint8_t art, uint8_t ground, uint8_t alpha) {
  return static_cast<uint8_t>((art * alpha + ground * (255 - alpha) + 127) / 255);
}

// The 32-bit rendering `art` (blue, green, red, alpha) laid on `background`,
// as a new 24-bit bitmap; `art` itself where it is not such a rendering.
HBITMAP LaidOn(HBITMAP art, COLORREF background) {
  DIBSECTION dib{};
  if (GetObjectW(art, sizeof dib, &dib) != sizeof dib || dib.dsBm.bmBitsPixel != 32 || dib.dsBm.bmBits == nullptr)
    return art;
  const LONG width = dib.dsBm.bmWidth;
  const LONG height = dib.dsBm.bmHeight;
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = width;
  format.bmiHeader.biHeight = dib.dsBmih.biHeight;  // rows in the same order
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  const HBITMAP laid = CreateDIBSection(nullptr, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (laid == nullptr) return art;
  GdiFlush();
  const uint8_t ground[3] = {GetBValue(background), GetGValue(background), GetRValue(background)};
  const LONG toStride = (width * 3 + 3) & ~3;
  for (LONG row = 0; row < height; ++row) {
    const uint8_t* from = static_cast<const uint8_t*>(dib.dsBm.bmBits) + row * dib.dsBm.bmWidthBytes;
    uint8_t* to = static_cast<uint8_t*>(bits) + row * toStride;
    for (LONG column = 0; column < width; ++column, from += 4, to += 3)
      for (int channel = 0; channel < 3; ++channel) to[channel] = Over(from[channel], ground[channel], from[3]);
  }
  DeleteObject(art);
  return laid;
}

}  // namespace

HBITMAP DevicePictureOn(HINSTANCE instance, int dpi, COLORREF background) {
  const int resource = dpi <= 96    ? IDB_DEVICE_PICTURE
                       : dpi <= 144 ? IDB_DEVICE_PICTURE_150
                                    : IDB_DEVICE_PICTURE_200;
  const auto art = static_cast<HBITMAP>(
      LoadImageW(instance, MAKEINTRESOURCEW(resource), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  if (art == nullptr) return nullptr;
  return ScaledTo(LaidOn(art, background), MulDiv(kDevicePictureWidth, dpi, 96),
                  MulDiv(kDevicePictureHeight, dpi, 96));
}
