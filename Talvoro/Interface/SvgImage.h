#pragma once

#include <QByteArray>
#include <QRectF>
#include <QSize>

#include <optional>

class QPainter;

// A drawing read from SVG text, drawn at whatever size a view gives it.
class SvgImage {
public:
  // The drawing of `data`, none when it is not SVG that can be drawn.
  static std::optional<SvgImage> fromData(QByteArray data);

  const QByteArray &data() const { return data_; }
  // The size the drawing declares (its view box when it gives no size).
  QSize defaultSize() const { return defaultSize_; }

  // Draws the image scaled to fit `bounds` with its aspect ratio kept, centred in them.
  void draw(QPainter &painter, const QRectF &bounds) const;

private:
  SvgImage(QByteArray data, QSize defaultSize)
      : data_(std::move(data))
      , defaultSize_(defaultSize) {}

  QByteArray data_;
  QSize defaultSize_;
};
