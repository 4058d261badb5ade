// The receiver's picture, painted from app/art/device.svg.
#include "app/device_picture.h"

#include <QPainter>
#include <QSvgRenderer>

// The widget owns the renderer as its parent and deletes it.
CDevicePicture::CDevicePicture(QWidget* parent)
    : QWidget(parent), m_art(new QSvgRenderer(QStringLiteral(":/art/device.svg"), this)) {}

// CreateTemplateControls takes the control's size from here, overriding the template's 69 x 36
// units.
QSize CDevicePicture::sizeHint() const { return m_art->defaultSize(); }

void CDevicePicture::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  m_art->render(&painter, QRectF(rect()));
}
