#include "Talvoro/Views/NoiseTexture.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(NoiseTexture, DotCountFollowsTheAreaWithAFloorOf900) {
  struct Case {
    QSizeF size;
    std::size_t dots;
  };
  const Case cases[] = {
      {{1000, 700}, 3888}, {{901, 180}, 901}, {{900.9, 180}, 900},
      {{100, 100}, 900},   {{0, 0}, 900},     {{1, 162179}, 900},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(NoiseTexture::dotCount(c.size), c.dots) << c.size.width() << "x" << c.size.height();
  }
}

// The draws equal those of the 16-bit recurrence s ← 32557·s + 1 from 24301.
TEST(NoiseTexture, DotsFollowTheSeededGenerator) {
  const QSizeF size(1000, 700);
  const std::vector<QPointF> dots = NoiseTexture::dots(size);
  ASSERT_EQ(dots.size(), 3888u);
  std::uint16_t state = 24301;
  const auto draw = [&state] {
    state = static_cast<std::uint16_t>(32557u * state + 1u);
    return state / 65535.0;
  };
  for (const QPointF &dot : dots) {
    const double x = draw() * size.width();
    const double y = draw() * size.height();
    ASSERT_DOUBLE_EQ(dot.x(), x);
    ASSERT_DOUBLE_EQ(dot.y(), y);
  }
  // The pattern is the same at every size; only the scale and the count change.
  const std::vector<QPointF> small = NoiseTexture::dots(QSizeF(100, 50));
  EXPECT_DOUBLE_EQ(small[7].x() * 10, dots[7].x());
  EXPECT_DOUBLE_EQ(small[7].y() * 14, dots[7].y());
}

QImage drawnGrain(QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter painter(&image);
  NoiseTexture::draw(painter, QSizeF(size));
  return image;
}

TEST(NoiseTexture, TwoDrawingsGiveIdenticalFaintPixels) {
  const QImage first = drawnGrain(QSize(320, 200));
  EXPECT_EQ(first, drawnGrain(QSize(320, 200)));
  int darkened = 0;
  for (int y = 0; y < first.height(); ++y) {
    for (int x = 0; x < first.width(); ++x) {
      const QColor pixel = first.pixelColor(x, y);
      darkened += pixel != Qt::white;
      // One dot at 0.028 of black never takes a white pixel below 246 (overlaps aside).
      ASSERT_GE(pixel.red(), 240) << x << "," << y;
    }
  }
  EXPECT_GT(darkened, 0);
}

} // namespace
