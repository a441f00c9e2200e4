/*
 * Checks the SVG once in fromData, then keeps its bytes and parses them anew at each draw.
 */
#include "Talvoro/Interface/SvgImage.h"

#include <QPainter>
#include <QSvgRenderer>

std::optional<SvgImage> SvgImage::fromData(QByteArray data) {
  const QSvgRenderer renderer(data);
  // An empty size would give draw no aspect ratio to keep.
  if (!renderer.isValid() || renderer.defaultSize().isEmpty()) {
    return std::nullopt;
  }
  const QSize size = renderer.defaultSize();
  return SvgImage(std::move(data), size);
}

void SvgImage::draw(QPainter &painter, const QRectF &bounds) const {
  QSvgRenderer renderer(data_);
  // A 100 by 50 drawing in 200 by 200 becomes 200 by 100, placed 50 down.
  const QSizeF fitted = QSizeF(defaultSize_).scaled(bounds.size(), Qt::KeepAspectRatio);
  const QPointF origin(bounds.x() + (bounds.width() - fitted.width()) / 2,
                       bounds.y() + (bounds.height() - fitted.height()) / 2);
  renderer.render(&painter, QRectF(origin, fitted));
}
