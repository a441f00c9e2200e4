/*
 * Reads a symbol's SVG bytes from the embedded resources when the name changes, then parses and
 * rasterises them at each paint. Size and colour therefore need no cached image to be invalidated,
 * only a repaint.
 */
#include "Talvoro/Views/SystemSymbol.h"

#include "Talvoro/Interface/SvgImage.h"

#include <QFile>
#include <QPainter>

#include <cmath>

SystemSymbol::SystemSymbol(QQuickItem *parent)
    : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void SystemSymbol::setName(const QString &name) {
  name_ = name;
  // Cleared first, so a name without a drawing does not keep showing the previous symbol.
  data_.clear();
  if (!name.isEmpty()) {
    QFile file(QStringLiteral(":/Talvoro/Views/Symbols/%1.svg").arg(name));
    if (file.open(QIODevice::ReadOnly)) {
      data_ = file.readAll();
    }
  }
  update();
  emit nameChanged();
}

void SystemSymbol::setColor(const QColor &color) {
  color_ = color;
  update();
  emit colorChanged();
}

void SystemSymbol::paint(QPainter *painter) {
  // Rounded up so that a fractional size loses no edge: a width of 16.2 gives a 17-pixel image.
  const QSize size(static_cast<int>(std::ceil(width())), static_cast<int>(std::ceil(height())));
  const QImage image = tinted(data_, size, color_);
  if (!image.isNull()) {
    painter->drawImage(QPointF(0, 0), image);
  }
}

QImage SystemSymbol::tinted(const QByteArray &data, QSize size, const QColor &color) {
  const auto image = SvgImage::fromData(data);
  if (!image || size.isEmpty()) {
    return {};
  }
  // The drawing gives the shape; the colour is laid over it keeping only its coverage.
  QImage mask(size, QImage::Format_ARGB32_Premultiplied);
  mask.fill(Qt::transparent);
  QPainter maskPainter(&mask);
  maskPainter.setRenderHint(QPainter::Antialiasing);
  image->draw(maskPainter, QRectF(QPointF(0, 0), QSizeF(size)));
  // SourceIn multiplies the new colour by the alpha already there, so a half-covered edge pixel
  // takes the colour at half strength.
  maskPainter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  maskPainter.fillRect(mask.rect(), color);
  maskPainter.end();
  return mask;
}
