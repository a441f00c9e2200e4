/*
 * Holds an optional image, repaints whenever it is replaced, and announces availability only when
 * it flips between having and lacking one.
 */
#include "Talvoro/Views/SvgItem.h"

#include <QPainter>

SvgItem::SvgItem(QQuickItem *parent)
    : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void SvgItem::paint(QPainter *painter) {
  if (image_) {
    image_->draw(*painter, boundingRect());
  }
}

void SvgItem::setImage(std::optional<SvgImage> image) {
  const bool wasAvailable = available();
  image_ = std::move(image);
  update();
  if (wasAvailable != available()) {
    emit availableChanged();
  }
}
