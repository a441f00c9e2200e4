/*
 * Checks rfft, the transform of real signals along the last axis, against a direct sum in double,
 * a pure tone and edge inputs. The direct sum costs n times the number of bins, which is
 * affordable at these lengths.
 */
#include "Array/FFT.h"
#include "tests/Array/KernelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using nd::Array;
using nd::DType;
using nd::Shape;

TEST(FFT, MatchesTheDiscreteTransformAtEvenOddAndPrimeLengths) {
  for (const std::int64_t n : {1, 2, 3, 5, 8, 12, 97, 1024}) {
    SCOPED_TRACE("n " + std::to_string(n));
    const Array x = kerneltest::randomArray({2, 3, n}, 1);
    const nd::Spectrum spectrum = nd::rfft(x);
    // A real signal's remaining bins mirror these as complex conjugates, so n = 8 keeps 5 bins and
    // n = 5 keeps 3.
    const std::int64_t bins = n / 2 + 1;
    ASSERT_EQ(spectrum.real.shape(), (Shape{2, 3, bins}));
    ASSERT_EQ(spectrum.imag.shape(), (Shape{2, 3, bins}));
    const std::vector<float> xv = x.toVector<float>();
    std::vector<double> real, imag;
    for (std::int64_t s = 0; s < 6; ++s) {
      for (std::int64_t f = 0; f < bins; ++f) {
        double re = 0, im = 0;
        for (std::int64_t t = 0; t < n; ++t) {
          // Whole turns are removed in integers, where that is exact, so the angle stays within
          // one turn even for large f * t.
          const double angle = -2 * std::numbers::pi * double(f * t % n) / double(n);
          re += xv[static_cast<std::size_t>(s * n + t)] * std::cos(angle);
          im += xv[static_cast<std::size_t>(s * n + t)] * std::sin(angle);
        }
        real.push_back(re);
        imag.push_back(im);
      }
    }
    // Rounding grows with the transform's size: compare against √n.
    const double tolerance = 1e-5 * std::sqrt(double(n));
    kerneltest::expectNear(spectrum.real, real, tolerance);
    kerneltest::expectNear(spectrum.imag, imag, tolerance);
  }
}

// A cosine with 5 whole cycles sums to n / 2 = 512 in bin 5 and to zero in bin 6. Rounding a
// sample below 1 to bfloat16 moves it by at most 1/512, so 1024 samples shift a bin by at most 2.
TEST(FFT, PureToneLandsInItsBin) {
  std::vector<float> tone(1024);
  for (std::size_t t = 0; t < tone.size(); ++t) {
    tone[t] = static_cast<float>(std::cos(2 * std::numbers::pi * 5.0 * double(t) / 1024.0));
  }
  const nd::Spectrum spectrum = nd::rfft(nd::astype(nd::array(tone, {1024}), DType::bfloat16));
  const std::vector<float> re = spectrum.real.toVector<float>();
  EXPECT_EQ(re.size(), 513u);
  EXPECT_NEAR(re[5], 512.0, 2.0); // bfloat16 rounding of the samples
  EXPECT_NEAR(re[6], 0.0, 2.0);
}

// An empty batch is valid and still reports 16 / 2 + 1 = 9 bins, but a transform of length zero,
// integer input and a scalar without an axis are refused.
TEST(FFT, EmptyBatchesAndBadInput) {
  EXPECT_EQ(nd::rfft(nd::zeros({0, 16})).real.shape(), (Shape{0, 9}));
  EXPECT_THROW(nd::rfft(nd::zeros({4, 0})), nd::ArrayError);
  EXPECT_THROW(nd::rfft(nd::zeros({4}, DType::int32)), nd::ArrayError);
  EXPECT_THROW(nd::rfft(Array(1.0f)), nd::ArrayError);
}

} // namespace
