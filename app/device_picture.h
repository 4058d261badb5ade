// The receiver's picture (control IDB_DEVICE_PICTURE): drawn from its SVG
// each time it is painted, at the screen's own pixel density, so it is sharp
// at 150 % and 200 % as at 100 %. 120 x 72 in the window's units, the size
// of the template's bitmap.
#pragma once

#include <QWidget>

class QSvgRenderer;

class CDevicePicture : public QWidget {
  Q_OBJECT

 public:
  explicit CDevicePicture(QWidget* parent = nullptr);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSvgRenderer* m_art = nullptr;
};
