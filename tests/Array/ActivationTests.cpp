/*
 * Checks the activation kernels and softmax, mostly against the same formulas worked out in double
 * precision within a small tolerance. The fused siluMultiply is instead compared exactly with the
 * two operations it replaces. Expected values are computed on flat vectors in row-major order, so
 * the index arithmetic in the tests has to follow the shape and strides of the array under test.
 * The tests share no state; random inputs come from fixed seeds.
 */
#include "Array/Activations.h"
#include "Array/Ops.h"
#include "tests/Array/KernelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using nd::Array;
using nd::DType;
using nd::Shape;

constexpr float infinity = std::numeric_limits<float>::infinity();

TEST(Activations, MatchTheirFormulas) {
  // Both signed zeros, small values and both tails are present, so branches at zero and saturation
  // far from it are covered.
  const std::vector<float> inputs{-30.0f, -3.5f, -1.0f, -0.25f, -0.0f, 0.0f,
                                  1e-4f,  0.5f,  2.0f,  7.0f,   40.0f};
  const struct {
    const char *name;
    std::function<Array(const Array &)> op;
    std::function<double(double)> formula;
  } cases[] = {
      {"silu", nd::silu, [](double x) { return x / (1 + std::exp(-x)); }},
      {"relu", nd::relu, [](double x) { return x > 0 ? x : 0; }},
      {"elu", [](const Array &x) { return nd::elu(x); },
       [](double x) { return x > 0 ? x : std::expm1(x); }},
      {"gelu", nd::gelu, [](double x) { return x * (1 + std::erf(x / std::sqrt(2.0))) / 2; }},
      {"geluApprox", nd::geluApprox,
       [](double x) {
         // The tanh form of gelu: 0.7978845608 is √(2/π).
         return 0.5 * x * (1 + std::tanh(0.7978845608 * (x + 0.044715 * x * x * x)));
       }},
  };
  const Array x = nd::array(inputs, {11});
  for (const auto &c : cases) {
    std::vector<double> expected;
    for (const float v : inputs) {
      expected.push_back(c.formula(v));
    }
    const Array out = c.op(x);
    EXPECT_EQ(out.dtype(), DType::float32) << c.name;
    SCOPED_TRACE(c.name);
    const std::vector<float> actual = out.toVector<float>();
    for (std::size_t i = 0; i < actual.size(); ++i) {
      // The tolerance is absolute up to magnitude 1 and relative beyond it: for x = 40 relu gives
      // 40, and 8e-5 is allowed.
      EXPECT_NEAR(actual[i], expected[i], 2e-6 * std::max(1.0, std::fabs(expected[i])))
          << "x = " << inputs[i];
    }
  }
  // A NaN must come through. The comparison x > 0 ? x : 0 used as the formula above would turn it
  // into 0, so this case is checked apart from the table.
  EXPECT_TRUE(std::isnan(nd::relu(nd::array<float>({NAN})).item<float>()));
  EXPECT_EQ(nd::relu(nd::array<std::int32_t>({-2, 3})).toVector<float>(),
            (std::vector<float>{0, 3}));
}

// The fused gate of a feed-forward layer gives what its two steps give, bit for bit, and falls
// back to them when up broadcasts.
TEST(Activations, SiluMultiplyEqualsItsTwoSteps) {
  const Array gate = kerneltest::randomArray({3, 70000}, 7);
  // The second factor is bfloat16 while the gate is float32, so the fused path also has to widen
  // its input exactly as multiply does.
  const Array up = kerneltest::randomArray({3, 70000}, 8, DType::bfloat16);
  EXPECT_EQ(nd::siluMultiply(gate, up).toVector<float>(),
            nd::multiply(nd::silu(gate), up).toVector<float>());
  // One row for three gate rows: the shapes differ, which is what forces the fallback.
  const Array row = kerneltest::randomArray({70000}, 9);
  const Array broadcast = nd::siluMultiply(gate, row);
  EXPECT_EQ(broadcast.shape(), (Shape{3, 70000}));
  EXPECT_EQ(broadcast.toVector<float>(), nd::multiply(nd::silu(gate), row).toVector<float>());
}

TEST(Activations, SnakeBetaUsesPerChannelLogParameters) {
  const Array x = kerneltest::randomArray({2, 3, 5}, 1);
  const Array alpha = nd::array<float>({0.0f, 0.5f, -1.0f});
  const Array beta = nd::array<float>({0.0f, -0.3f, 2.0f});
  const std::vector<float> xv = x.toVector<float>(), a = alpha.toVector<float>(),
                           b = beta.toVector<float>();
  std::vector<double> expected;
  for (std::size_t i = 0; i < xv.size(); ++i) {
    // x is [2, 3, 5] with channels on axis 1. Element 22 gives 22 / 5 = 4 and 4 % 3 = 1, so it
    // belongs to channel 1 of the second batch entry.
    const std::size_t c = i / 5 % 3;
    // alpha and beta are stored as logarithms, so a parameter of 0 stands for a factor of 1.
    const double s = std::sin(xv[i] * std::exp(double(a[c])));
    expected.push_back(xv[i] + 1 / (std::exp(double(b[c])) + 1e-9) * s * s);
  }
  kerneltest::expectNear(nd::snakeBeta(x, alpha, beta), expected, 1e-6);
  // Channels last: the same values with the axes swapped.
  const Array channelsLast(x.storage(), {2, 5, 3}, {15, 1, 5}, 0, DType::float32);
  const std::vector<float> swapped = nd::snakeBeta(channelsLast, alpha, beta, -1).toVector<float>();
  for (std::size_t b0 = 0; b0 < 2; ++b0) {
    for (std::size_t t = 0; t < 5; ++t) {
      for (std::size_t c = 0; c < 3; ++c) {
        // Both sides name the same element in different orders. For b0 = 0, t = 3, c = 1 the
        // swapped result is at (0 + 3) · 3 + 1 = 10 and the expected value at (0 + 1) · 5 + 3 = 8.
        EXPECT_NEAR(swapped[(b0 * 5 + t) * 3 + c], expected[(b0 * 3 + c) * 5 + t], 1e-6);
      }
    }
  }
  // Two alphas cannot serve three channels, and axis 3 does not exist in a three-dimensional
  // array.
  EXPECT_THROW(nd::snakeBeta(x, nd::zeros({2}), beta), nd::ArrayError);
  EXPECT_THROW(nd::snakeBeta(x, alpha, beta, 3), nd::ArrayError);
}

// The sine is evaluated in vector code with its own range reduction: it must hold over the
// whole range the codec's frequencies reach, past it (std::sin takes over) and for non-finite
// arguments, in both layouts and at lengths that leave a vector remainder.
TEST(Activations, SnakeBetaHoldsOverAWideRangeOfArguments) {
  constexpr std::int64_t rows = 7;
  // Neither 7 nor 37 is a multiple of a vector width, so both layouts end in a partial vector.
  constexpr std::int64_t channels = 37;
  std::vector<float> x(rows * channels);
  std::vector<float> alpha(channels);
  std::vector<float> beta(channels);
  for (std::int64_t c = 0; c < channels; ++c) {
    alpha[c] = std::log(1.0f + 280.0f * static_cast<float>(c)); // frequencies 1 … 10081
    beta[c] = 0.1f * static_cast<float>(c % 5) - 0.2f;
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = std::sin(0.37f * static_cast<float>(i)) * 0.9f;
  }
  // In the channels-last layout element 5 is step 0, channel 5, and element 40 is step 1, channel
  // 3 (37 + 3). The sine of infinity is NaN, so NaN is expected at both places.
  x[5] = std::numeric_limits<float>::quiet_NaN();
  x[40] = infinity;
  const auto expected = [&](std::size_t i, std::size_t c) {
    // Rounding to float first matters: near 9000 neighbouring floats are about 0.001 apart, so the
    // sine of an unrounded product could differ by far more than the 2e-6 allowed below.
    const float y = x[i] * std::exp(alpha[c]); // the product the kernel takes, in float
    const double s = std::sin(static_cast<double>(y));
    return x[i] + s * s / (std::exp(static_cast<double>(beta[c])) + 1e-9);
  };
  const Array a = nd::array(alpha, {channels});
  const Array b = nd::array(beta, {channels});
  const Array last = nd::array(x, {1, rows, channels});
  const std::vector<float> outLast = nd::snakeBeta(last, a, b, -1).toVector<float>();
  // The same storage read as [1, channels, rows]: channel c of step t at t·channels + c.
  const Array first(last.storage(), {1, channels, rows}, {rows * channels, 1, channels}, 0,
                    DType::float32);
  const std::vector<float> outFirst = nd::snakeBeta(first, a, b, 1).toVector<float>();
  for (std::size_t t = 0; t < rows; ++t) {
    for (std::size_t c = 0; c < channels; ++c) {
      const std::size_t i = t * channels + c;
      const double want = expected(i, c);
      for (const float got : {outLast[i], outFirst[c * rows + t]}) {
        // NaN compares unequal to everything and would fail EXPECT_NEAR, so it needs its own
        // check.
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got)) << "element " << i;
        } else {
          EXPECT_NEAR(got, want, 2e-6) << "element " << i;
        }
      }
    }
  }
}

TEST(Activations, SoftmaxAlongAnyAxis) {
  const Array x = kerneltest::randomArray({3, 4, 5}, 2);
  const std::vector<float> xv = x.toVector<float>();
  const Shape shape{3, 4, 5};
  // Row-major steps for [3, 4, 5]: moving one along axis 0 skips 4 · 5 = 20 elements.
  const std::int64_t strides[] = {20, 5, 1};
  for (const int axis : {0, 1, 2, -1}) {
    const int a = axis < 0 ? axis + 3 : axis;
    std::vector<double> expected(xv.size());
    for (std::size_t i = 0; i < xv.size(); ++i) {
      const std::int64_t index = static_cast<std::int64_t>(i);
      // The element's place along the axis. For index 27 and axis 1, 27 / 5 = 5 and 5 % 4 = 1, so
      // the sum below starts one stride back and visits 22, 27, 32 and 37.
      const std::int64_t position = index / strides[a] % shape[a];
      double total = 0;
      for (std::int64_t j = 0; j < shape[a]; ++j) {
        total +=
            std::exp(double(xv[static_cast<std::size_t>(index + (j - position) * strides[a])]));
      }
      expected[i] = std::exp(double(xv[i])) / total;
    }
    SCOPED_TRACE("axis " + std::to_string(axis));
    kerneltest::expectNear(nd::softmax(x, axis), expected, 1e-6);
  }
  // Large values do not overflow; −∞ gets weight 0; a row of only −∞ is NaN.
  const std::vector<float> out =
      nd::softmax(
          nd::array<float>({1000, 1000, -infinity, -infinity, -infinity, -infinity}, {3, 2}), 1)
          .toVector<float>();
  // exp(1000) overflows even a double, so the exact half shows that the row is shifted or scaled
  // before the exponential.
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], 0.5f);
  EXPECT_TRUE(std::isnan(out[4]) && std::isnan(out[5]));
  EXPECT_THROW(nd::softmax(x, 3), nd::ArrayError);
}

} // namespace
