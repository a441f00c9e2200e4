#include "Talvoro/Views/NoiseTexture.h"

#include <QPainter>

#include <algorithm>
#include <cstdint>

namespace {

// Knuth's MMIX linear congruential generator from a fixed seed; each draw is the low 16 bits of
// the new state as a fraction from 0 to 1.
class GrainGenerator {
public:
  double next() {
    state_ = state_ * 6364136223846793005ULL + 1;
    return static_cast<double>(state_ & 0xFFFF) / 65535.0;
  }

private:
  std::uint64_t state_ = 0x5EED5EED;
};

constexpr double dotSide = 0.7;
constexpr double dotOpacity = 0.028;

} // namespace

NoiseTexture::NoiseTexture(QQuickItem *parent)
    : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setAcceptedMouseButtons(Qt::NoButton);
  setAcceptHoverEvents(false);
}

std::size_t NoiseTexture::dotCount(QSizeF size) {
  const double area = std::max(0.0, size.width()) * std::max(0.0, size.height());
  return std::max<std::size_t>(static_cast<std::size_t>(area / 180), 900);
}

std::vector<QPointF> NoiseTexture::dots(QSizeF size) {
  GrainGenerator generator;
  std::vector<QPointF> result(dotCount(size));
  for (QPointF &dot : result) {
    const double x = generator.next() * size.width();
    dot = QPointF(x, generator.next() * size.height());
  }
  return result;
}

// Black dots multiplied over what lies beneath darken it exactly as they do painted over it, so
// plain source-over painting gives the multiply blend.
void NoiseTexture::draw(QPainter &painter, QSizeF size) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgbF(0, 0, 0, dotOpacity));
  for (const QPointF &dot : dots(size)) {
    painter.drawRect(QRectF(dot, QSizeF(dotSide, dotSide)));
  }
}

void NoiseTexture::paint(QPainter *painter) {
  draw(*painter, size());
}
