// Dialog units to pixels, measured from the dialog font the way the template
// system measures it, so the window keeps the template's proportions.
#include "app/dialog_template.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QRawFont>
#include <QScreen>

namespace {

// Debian's fonts-wine ships a Tahoma with the original metrics but does not
// register it with fontconfig; where it is installed the layout measures as
// it was designed.
constexpr const char kMetricCompatibleTahoma[] = "/usr/share/wine/fonts/tahoma.ttf";

void EnsureDialogFontFamily() {
  static const bool done = [] {
    if (!QFontDatabase::families().contains(QLatin1String(kDialogFontFamily)) &&
        QFile::exists(QLatin1String(kMetricCompatibleTahoma)))
      QFontDatabase::addApplicationFont(QLatin1String(kMetricCompatibleTahoma));
    return true;
  }();
  (void)done;
}

int BigEndian16(const QByteArray& table, int offset) {
  return (static_cast<unsigned char>(table[offset]) << 8) | static_cast<unsigned char>(table[offset + 1]);
}

}  // namespace

QFont DialogFont() {
  EnsureDialogFontFamily();
  const QScreen* screen = QGuiApplication::primaryScreen();
  const int dpi = screen != nullptr ? qRound(screen->logicalDotsPerInchY()) : 96;
  QFont font(QString::fromLatin1(kDialogFontFamily));
  // A whole pixel size, as the point size is rounded when the template's
  // font is created; a fractional size would shift every measurement.
  font.setPixelSize(MulDiv(kDialogFontPoints, dpi, 72));
  font.setStyleHint(QFont::SansSerif);
  return font;
}

DialogBaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters =
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  DialogBaseUnits units;
  units.x = (letters / 26 + 1) / 2;
  units.y = metrics.ascent() + metrics.descent();

  // The cell height comes from the OS/2 table's usWinAscent and usWinDescent
  // (offsets 74 and 76), each scaled and rounded; fonts' own line metrics
  // are often tighter, which would squeeze every row of the template.
  const QRawFont raw = QRawFont::fromFont(font);
  const QByteArray os2 = raw.isValid() ? raw.fontTable("OS/2") : QByteArray();
  if (os2.size() >= 78 && raw.unitsPerEm() > 0) {
    const qreal scale = raw.pixelSize() / raw.unitsPerEm();
    units.y = qRound(BigEndian16(os2, 74) * scale) + qRound(BigEndian16(os2, 76) * scale);
  }
  return units;
}

QRect DialogRectToPixels(const DialogRect& rect, DialogBaseUnits units) {
  return QRect(MulDiv(rect.x, units.x, 4), MulDiv(rect.y, units.y, 8), MulDiv(rect.width, units.x, 4),
               MulDiv(rect.height, units.y, 8));
}
