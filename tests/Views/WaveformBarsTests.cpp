/*
 * Checks the geometry that WaveformBars::layout computes from samples, an area, a progress, a
 * playing flag and a time. No window or painting is involved: each test calls the function and
 * compares the returned bars and playhead with numbers worked out by hand. Most cases share an
 * area of 480 by 58 points and 96 equal samples, which makes each slot 5 points wide and puts half
 * the progress exactly between bars 47 and 48.
 */
#include "Talvoro/Views/WaveformBars.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Layout = WaveformBars::Layout;

const QSizeF size(480, 58);
const std::vector<float> half(96, 0.5f);

// Indices of the bars whose height differs between the two layouts, which must have equally many
// bars. The comparison is exact, so a bar outside the pulse has to come out bit for bit the same,
// and a pulsing bar whose sine happened to be zero would be missed.
std::vector<int> pulsing(const Layout &playing, const Layout &still) {
  std::vector<int> result;
  for (std::size_t i = 0; i < playing.bars.size(); ++i) {
    if (playing.bars[i].rect.height() != still.bars[i].rect.height()) {
      result.push_back(static_cast<int>(i));
    }
  }
  return result;
}

TEST(WaveformBars, NoSamplesDrawNothing) {
  // Progress and playing are set as for a running playback, so the empty result can come from the
  // missing samples alone.
  const Layout layout = WaveformBars::layout({}, size, 0.5, true, 0);
  EXPECT_TRUE(layout.bars.empty());
  EXPECT_FALSE(layout.playhead);
}

TEST(WaveformBars, BarsAreCentredCapsulesInTheirSlots) {
  const Layout layout = WaveformBars::layout({0.5f, 0.0f, 1.0f}, QSizeF(30, 100), 0, false, 0);
  ASSERT_EQ(layout.bars.size(), 3u);
  struct Expected {
    QRectF rect;
    double radius;
  };
  // slot 10, width 5.6; heights 43, the 3-point minimum, 86.
  const Expected expected[] = {
      {QRectF(0, 28.5, 5.6, 43), 2.8},
      {QRectF(10, 48.5, 5.6, 3), 1.5},
      {QRectF(20, 7, 5.6, 86), 2.8},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(layout.bars[i].rect.x(), expected[i].rect.x(), 1e-9) << i;
    EXPECT_NEAR(layout.bars[i].rect.y(), expected[i].rect.y(), 1e-9) << i;
    EXPECT_NEAR(layout.bars[i].rect.width(), expected[i].rect.width(), 1e-9) << i;
    EXPECT_NEAR(layout.bars[i].rect.height(), expected[i].rect.height(), 1e-9) << i;
    EXPECT_NEAR(layout.bars[i].radius, expected[i].radius, 1e-9) << i;
  }
  // Narrow slots keep bars 1.5 points wide.
  EXPECT_EQ(WaveformBars::layout(half, QSizeF(96, 58), 0, false, 0).bars[0].rect.width(), 1.5);
}

TEST(WaveformBars, ProgressSplitsSolidAndFaintBarsAndPlacesThePlayhead) {
  struct Case {
    double progress;
    int solid;
    std::optional<double> playheadX;
  };
  // Progress is clamped to 0 to 1, and at 0 there is no playhead. The playhead is 2 points wide
  // and centred on its position: 0.5 · 480 − 1 = 239, and 479 at the end.
  const Case cases[] = {
      {0.5, 48, 239}, {0, 0, std::nullopt}, {1.5, 96, 479}, {-0.2, 0, std::nullopt}, {1, 96, 479},
  };
  for (const Case &c : cases) {
    const Layout layout = WaveformBars::layout(half, size, c.progress, false, 0);
    int solid = 0;
    for (std::size_t i = 0; i < layout.bars.size(); ++i) {
      solid += layout.bars[i].played;
      EXPECT_EQ(layout.bars[i].played, static_cast<int>(i) < c.solid) << c.progress << " " << i;
    }
    EXPECT_EQ(solid, c.solid) << c.progress;
    // Has to stop the test on a mismatch, since the playhead is dereferenced below.
    ASSERT_EQ(layout.playhead.has_value(), c.playheadX.has_value()) << c.progress;
    if (c.playheadX) {
      EXPECT_EQ(*layout.playhead, QRectF(*c.playheadX, 1, 2, 56)) << c.progress;
    }
  }
}

TEST(WaveformBars, BarsAroundThePlayheadPulseOnlyWhilePlaying) {
  const double seconds = 0.3;
  const Layout still = WaveformBars::layout(half, size, 0.5, false, seconds);
  const Layout playing = WaveformBars::layout(half, size, 0.5, true, seconds);
  // The playhead stands at bar 48 (0.5 · 96), and the pulse reaches three bars to either side.
  EXPECT_EQ(pulsing(playing, still), (std::vector<int>{45, 46, 47, 48, 49, 50, 51}));
  // The phase moves on by 0.8 per bar. For bar 46 the sine of 39.2 is about 0.998, so its resting
  // height of 24.94 grows to about 27.43.
  const double pulse = 1 + 0.1 * std::sin(8 * seconds + 0.8 * 46);
  EXPECT_NEAR(playing.bars[46].rect.height(), 58 * 0.5 * 0.86 * pulse, 1e-9);
  // At the start the pulse spans the first four bars.
  EXPECT_EQ(pulsing(WaveformBars::layout(half, size, 0, true, seconds),
                    WaveformBars::layout(half, size, 0, false, seconds)),
            (std::vector<int>{0, 1, 2, 3}));
}

} // namespace
