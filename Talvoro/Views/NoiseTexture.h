#pragma once

#include <QPointF>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

#include <cstddef>
#include <vector>

// A fixed grain laid over the window: faint black dots placed by a seeded generator that restarts
// at every drawing, so every redraw of a size gives the same pixels. It takes no input.
class NoiseTexture : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT

public:
  explicit NoiseTexture(QQuickItem *parent = nullptr);

  // max(⌊w·h / 180⌋, 900).
  static std::size_t dotCount(QSizeF size);
  // The top-left corners of the dots for a drawing of `size`, in drawing order.
  static std::vector<QPointF> dots(QSizeF size);
  // Paints the grain of a drawing of `size` from the origin.
  static void draw(QPainter &painter, QSizeF size);

  void paint(QPainter *painter) override;
};
