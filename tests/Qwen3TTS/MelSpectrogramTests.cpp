/*
 * Compares the log-mel front end with a slow reference computed from the definitions in double
 * precision. referenceLogMel pads, windows and transforms a clip itself but takes its weights from
 * melFilterbank, so the filterbank has a separate test against triangles built from edgeHz. The
 * remaining tests cover the window, frame counts, batch shape, the floor for silence, refused
 * sizes and the reflection padding.
 */
#include "Array/Ops.h"
#include "Qwen3TTS/Models/MelSpectrogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace {

using nd::Array;
using qwen3tts::melFilterbank;
using qwen3tts::melSpectrogram;

constexpr std::int64_t nFft = 1024;
constexpr std::int64_t hop = 256;
constexpr std::int64_t bands = 128;
constexpr std::int64_t bins = nFft / 2 + 1;
// Half of nFft − hop on each side: (1024 − 256) / 2 = 384. A clip of n samples thus gives (n + 768
// − 1024) / 256 + 1 frames, rounded down.
constexpr std::int64_t padding = 384;

Array logMel(const Array &audio) {
  return melSpectrogram(audio, nFft, bands, 24000, hop, nFft, 0.0f, 12000.0f);
}

// Slaney mel scale in double precision, written from its definition.
double hzToMel(double hz) {
  // The linear and logarithmic parts meet at 1000 Hz, where 1000 * 3 / 200 = 15 mel; 6400 Hz gives
  // 15 + 27 = 42 mel.
  return hz < 1000.0 ? hz * 3.0 / 200.0 : 15.0 + std::log(hz / 1000.0) * 27.0 / std::log(6.4);
}
// Inverse of hzToMel, so it must switch at 15 mel, the image of 1000 Hz.
double melToHz(double mel) {
  return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0);
}
// Edge i of bands + 2 = 130 edges spaced evenly in mel from 0 to 12000 Hz. Band b rises from edge
// b to b + 1 and falls to b + 2, so the last band, 127, ends at edge 129, which is 12000 Hz.
double edgeHz(std::int64_t i) {
  return melToHz(hzToMel(12000.0) * static_cast<double>(i) / (bands + 1));
}

std::vector<float> signal(std::int64_t n, double scale) {
  std::vector<float> x(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    x[static_cast<std::size_t>(i)] =
        static_cast<float>(scale * (0.5 + 0.3 * std::sin(0.05 * i) + 0.2 * std::cos(0.31 * i)));
  }
  return x;
}

// The clip extended as the front end must: by reflection when longer than the padding, else
// by zeros.
std::vector<double> padded(const std::vector<float> &x) {
  const auto n = static_cast<std::int64_t>(x.size());
  std::vector<double> out;
  // Runs from x[384] down to x[1], so the edge sample x[0] is not repeated. Index 384 exists only
  // from 385 samples on, hence the strict comparison.
  for (std::int64_t k = 0; k < padding; ++k) {
    out.push_back(n > padding ? x[static_cast<std::size_t>(padding - k)] : 0.0);
  }
  out.insert(out.end(), x.begin(), x.end());
  // Mirrors the end in the same way, from x[n − 2] down to x[n − 385], which is x[0] for the
  // shortest reflected clip.
  for (std::int64_t k = 0; k < padding; ++k) {
    out.push_back(n > padding ? x[static_cast<std::size_t>(n - 2 - k)] : 0.0);
  }
  return out;
}

// Log-mel frames of one clip by a direct DFT in double precision.
std::vector<float> referenceLogMel(const std::vector<float> &x) {
  const std::vector<double> samples = padded(x);
  const std::vector<float> filterbank =
      melFilterbank(nFft, bands, 24000, 0.0f, 12000.0f).toVector<float>();
  // Only full windows count: 2000 samples become 2768 after padding, and 1744 / 256 rounds down to
  // 6, so there are 7 frames.
  const auto frames = (static_cast<std::int64_t>(samples.size()) - nFft) / hop + 1;
  std::vector<float> out;
  for (std::int64_t f = 0; f < frames; ++f) {
    std::vector<double> magnitude(bins);
    for (std::int64_t k = 0; k < bins; ++k) {
      double re = 0.0, im = 0.0;
      for (std::int64_t t = 0; t < nFft; ++t) {
        // Dividing by nFft rather than nFft − 1 gives the periodic Hann window that the HannWindow
        // test expects.
        const double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * t / nFft));
        const double v = w * samples[static_cast<std::size_t>(f * hop + t)];
        // The product k * t is reduced modulo nFft as an integer, which leaves the angle unchanged
        // up to whole turns and keeps it small for the cosine and sine.
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * t % nFft) / nFft;
        re += v * std::cos(angle);
        im += v * std::sin(angle);
      }
      // The 1e-9 is added under the root, so even a silent bin has magnitude sqrt(1e-9); adding it
      // elsewhere would break the match for quiet input.
      magnitude[static_cast<std::size_t>(k)] = std::sqrt(re * re + im * im + 1e-9);
    }
    for (std::int64_t b = 0; b < bands; ++b) {
      double mel = 0.0;
      for (std::int64_t k = 0; k < bins; ++k) {
        // The weights are stored row by row as [bins, bands], so the band index runs fastest.
        mel += magnitude[static_cast<std::size_t>(k)] *
               filterbank[static_cast<std::size_t>(k * bands + b)];
      }
      out.push_back(static_cast<float>(std::log(std::max(mel, 1e-5))));
    }
  }
  return out;
}

TEST(MelFilterbank, SlaneyTrianglesWithUnitAreaBetweenTheirEdges) {
  const Array filterbank = melFilterbank(nFft, bands, 24000, 0.0f, 12000.0f);
  ASSERT_EQ(filterbank.shape(), (nd::Shape{bins, bands}));
  const std::vector<float> w = filterbank.toVector<float>();
  const auto at = [&](std::int64_t bin, std::int64_t band) {
    return w[static_cast<std::size_t>(bin * bands + band)];
  };
  constexpr double binHz = 24000.0 / nFft;
  for (std::int64_t band = 0; band < bands; ++band) {
    const double left = edgeHz(band), centre = edgeHz(band + 1), right = edgeHz(band + 2);
    EXPECT_EQ(at(0, band), 0.0f) << band;
    for (std::int64_t bin = 0; bin < bins; ++bin) {
      const double f = bin * binHz;
      // The lower of the rising and falling lines, cut at zero outside the edges; it reaches 1 at
      // the centre.
      const double triangle =
          std::max(0.0, std::min((f - left) / (centre - left), (right - f) / (right - centre)));
      // A triangle of base right − left has area 1 when its height is 2 / (right − left). The
      // tolerance below is scaled by the same height, so narrow and wide bands are held to equal
      // relative accuracy.
      const double expected = 2.0 / (right - left) * triangle;
      ASSERT_NEAR(at(bin, band), expected, 1e-4 * 2.0 / (right - left)) << bin << ", " << band;
      // At or beyond an edge, closeness is not enough and the weight must be exactly zero. Bin 512
      // lies at 12000 Hz, the right edge of the last band, and is such a case.
      if (f <= left + 1e-3 || f >= right - 1e-3) {
        EXPECT_EQ(at(bin, band), 0.0f) << bin << ", " << band;
      }
    }
  }
  // Band 0 spans 0 to 52.9 Hz around 26.4 Hz: bins 1 (23.4 Hz) and 2 (46.9 Hz) only.
  EXPECT_NEAR(at(1, 0) * (edgeHz(2) / 2.0), 23.4375 / edgeHz(1), 1e-5);
  // Bin 2 lies past the centre, on the falling side: (52.9 − 46.9) / (52.9 − 26.4) is about 0.23.
  // Multiplying by half the band's width removes the area scaling.
  EXPECT_NEAR(at(2, 0) * (edgeHz(2) / 2.0), (edgeHz(2) - 46.875) / (edgeHz(2) - edgeHz(1)), 1e-5);
  EXPECT_EQ(at(3, 0), 0.0f);
}

TEST(HannWindow, IsPeriodic) {
  const std::vector<float> w = qwen3tts::hannWindow(8).toVector<float>();
  // The peak is at index 4 and the closing zero would be index 8, which is left out; a symmetric
  // window would end in 0 instead of 0.146447.
  const std::vector<float> expected = {0.0f, 0.146447f, 0.5f, 0.853553f,
                                       1.0f, 0.853553f, 0.5f, 0.146447f};
  ASSERT_EQ(w.size(), expected.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    EXPECT_NEAR(w[i], expected[i], 1e-6) << i;
  }
}

TEST(MelSpectrogram, MatchesADirectTransformOnBothSidesOfThePaddingSwitch) {
  // 384 samples are padded with zeros, 385 and more by reflection; a batch row of its own.
  for (const std::int64_t n : {256, 384, 385, 2000}) {
    // The rows differ in sign and scale, so mixing up batch rows would show.
    const std::vector<float> first = signal(n, 1.0), second = signal(n, -3.0);
    std::vector<float> both = first;
    both.insert(both.end(), second.begin(), second.end());
    const Array result = logMel(nd::array(both, {2, n}));
    const std::int64_t frames = (n + 2 * padding - nFft) / hop + 1;
    ASSERT_EQ(result.shape(), (nd::Shape{2, frames, bands})) << n;

    std::vector<float> expected = referenceLogMel(first);
    const std::vector<float> expectedSecond = referenceLogMel(second);
    expected.insert(expected.end(), expectedSecond.begin(), expectedSecond.end());
    const std::vector<float> actual = result.toVector<float>();
    for (std::size_t i = 0; i < actual.size(); ++i) {
      // Relative in the mel domain, absolute for bands far below the loudest bins.
      const double mel = std::exp(expected[i]);
      ASSERT_NEAR(std::exp(actual[i]), mel, 1e-3 * mel + 1e-6) << "n " << n << ", element " << i;
    }
  }
}

TEST(MelSpectrogram, ThreeSecondsGive281Frames) {
  // (72000 + 768 − 1024) / 256 = 280.25, rounded down to 280, plus 1.
  const Array result = logMel(nd::array(signal(72000, 0.1), {72000}));
  EXPECT_EQ(result.shape(), (nd::Shape{1, 281, bands}));
}

TEST(MelSpectrogram, OneDimensionalClipEqualsItsBatchOfOne) {
  const std::vector<float> x = signal(3000, 0.7);
  EXPECT_EQ(logMel(nd::array(x, {3000})).toVector<float>(),
            logMel(nd::array(x, {1, 3000})).toVector<float>());
}

TEST(MelSpectrogram, SilenceReachesTheLogFloor) {
  // Every magnitude is sqrt(1e-9), so every band stays below the 1e-5 floor.
  const std::vector<float> result = logMel(nd::zeros({2400})).toVector<float>();
  // sqrt(1e-9) is about 3.2e-5, and unit area over bins 23.4 Hz apart makes a band's weights sum
  // to about 0.043, so the mel value is near 1.3e-6.
  for (const float value : result) {
    ASSERT_EQ(value, std::log(1e-5f));
  }
}

TEST(MelSpectrogram, RefusesSizesThatGiveNoFrameOrNoWindow) {
  // One sample too few: 255 + 768 = 1023 does not fill a window.
  EXPECT_THROW(logMel(nd::zeros({255})), std::invalid_argument);
  EXPECT_THROW(logMel(nd::zeros({0})), std::invalid_argument);
  EXPECT_THROW(logMel(nd::zeros({1, 2, 3000})), std::invalid_argument);
  // The window length 512 is refused because it differs from nFft.
  EXPECT_THROW(melSpectrogram(nd::zeros({3000}), nFft, bands, 24000, hop, 512, 0.0f, 12000.0f),
               std::invalid_argument);
  EXPECT_THROW(melSpectrogram(nd::zeros({3000}), nFft, bands, 24000, 0, nFft, 0.0f, 12000.0f),
               std::invalid_argument);
  EXPECT_THROW(qwen3tts::hannWindow(0), std::invalid_argument);
  EXPECT_THROW(melFilterbank(nFft, -1, 24000, 0.0f, 12000.0f), std::invalid_argument);
}

TEST(ReflectPad1d, MirrorsWithoutRepeatingTheEdges) {
  const Array x = nd::array<float>({0, 1, 2, 3, 4}, {1, 5, 1});
  const struct {
    std::int64_t pad;
    std::vector<float> expected;
  } cases[] = {
      {0, {0, 1, 2, 3, 4}},
      {2, {2, 1, 0, 1, 2, 3, 4, 3, 2}},
      {4, {4, 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(qwen3tts::reflectPad1d(x, c.pad).toVector<float>(), c.expected) << c.pad;
  }
  // Padding by 5 would need x[5], past the last sample; the largest pad for a length of 5 is 4.
  EXPECT_THROW(qwen3tts::reflectPad1d(x, 5), std::invalid_argument);
}

} // namespace
