#pragma once

#include "Talvoro/Interface/SvgImage.h"

#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include <optional>

// A view drawing an SVG image scaled to fit, centred; `available` tells whether there is one, so
// that the QML around it can show a fallback.
class SvgItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool available READ available NOTIFY availableChanged)

public:
  explicit SvgItem(QQuickItem *parent = nullptr);

  bool available() const { return image_.has_value(); }
  void paint(QPainter *painter) override;

signals:
  void availableChanged();

protected:
  void setImage(std::optional<SvgImage> image);

private:
  std::optional<SvgImage> image_;
};
