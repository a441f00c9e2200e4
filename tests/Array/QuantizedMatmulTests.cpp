// Quantized matmul on every dispatch path against dequantise-then-matmul.

#include "Array/Activations.h"
#include "Array/Kernels/QuantizedKernels.h"
#include "Array/Ops.h"
#include "Array/Quantized.h"
#include "Array/ThreadPool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using nd::Array;
using nd::DType;
using nd::QuantizationMode;
using nd::QuantizationSettings;
using nd::kernels::QuantizedPath;

Array randomArray(const nd::Shape &shape, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> distribution(0.0f, 1.0f);
  std::vector<float> values(static_cast<std::size_t>(nd::elementCount(shape)));
  for (float &value : values) {
    value = distribution(generator);
  }
  return nd::array(values, shape);
}

// Runs the test once per path this CPU has, forcing it.
class QuantizedMatmulTest : public ::testing::TestWithParam<QuantizedPath> {
protected:
  void SetUp() override {
    if (!nd::kernels::supportsQuantizedPath(GetParam())) {
      GTEST_SKIP() << "the " << nd::kernels::quantizedPathName(GetParam())
                   << " path is not available: the processor lacks its instruction sets or "
                      "TALVORO_KERNEL_PATH names a lower level";
    }
    nd::kernels::forceQuantizedPath(GetParam());
  }
  void TearDown() override { nd::kernels::resetQuantizedPath(); }
};

struct Case {
  QuantizationSettings settings;
  DType scaleType;
  std::int64_t xRows; // rows of x: up to 64 take the row kernel, more the panel kernel
  std::int64_t columns;
  std::int64_t rows;
  bool bias;
};

constexpr QuantizationSettings affine(int bits, int group) {
  return {group, bits, QuantizationMode::affine};
}
constexpr QuantizationSettings mxfp4{32, 4, QuantizationMode::mxfp4};

const Case cases[] = {
    // The decode hot path: 8 and 4 bits, batch 1, every group size.
    {affine(8, 64), DType::bfloat16, 1, 256, 40, false},
    {affine(8, 32), DType::float32, 1, 96, 33, true}, // 96: a half chunk at the end
    {affine(8, 128), DType::float16, 1, 384, 7, false},
    {affine(4, 64), DType::bfloat16, 1, 320, 64, true}, // 320: a partial chunk of 128
    {affine(4, 32), DType::float32, 1, 160, 9, false},
    {affine(4, 128), DType::bfloat16, 1, 128, 31, false},
    {affine(8, 32), DType::bfloat16, 1, 352, 21, true}, // 11 groups: a vector of 8, then 3
    // Several rows through the row kernel, and the generic widths and mxfp4 on it.
    {affine(8, 64), DType::bfloat16, 3, 192, 17, true},
    {affine(8, 64), DType::bfloat16, 2, 128, 150, true}, // a thread's rows in several pieces
    {affine(2, 32), DType::float32, 1, 64, 5, false},
    {affine(3, 128), DType::bfloat16, 2, 256, 6, false},
    {affine(5, 32), DType::float16, 1, 96, 4, true},
    {affine(6, 64), DType::float32, 1, 128, 3, false},
    {mxfp4, DType::uint8, 1, 96, 11, false},
    // The panel kernel: row counts around its blocks, columns past one panel depth, a partial
    // panel of packed rows.
    {affine(8, 64), DType::bfloat16, 65, 320, 45, true},
    {affine(8, 64), DType::bfloat16, 77, 576, 70, false},
    {affine(4, 32), DType::float32, 72, 64, 32, false},
    {affine(3, 32), DType::bfloat16, 71, 96, 20, true},
    {mxfp4, DType::uint8, 70, 64, 33, false},
    // A prompt's worth of rows through the row kernel.
    {affine(8, 64), DType::bfloat16, 64, 192, 9, true},
    {affine(4, 64), DType::bfloat16, 13, 128, 6, false},
};

TEST_P(QuantizedMatmulTest, EqualsDequantiseThenMatmul) {
  unsigned seed = 10;
  for (const Case &c : cases) {
    const Array source = randomArray({c.rows, c.columns}, ++seed);
    const Array w = c.scaleType == DType::uint8 ? source : nd::astype(source, c.scaleType);
    const nd::QuantizedMatrix q = nd::quantize(w, c.settings);
    std::vector<float> x = randomArray({c.xRows, c.columns}, ++seed).toVector<float>();
    x[3] *= 1000.0f; // one large activation: the others in its run must keep their precision
    const std::optional<Array> bias =
        c.bias ? std::optional<Array>(randomArray({c.rows}, ++seed)) : std::nullopt;
    const std::vector<float> y =
        nd::quantizedMatmul(nd::array(x, {c.xRows, c.columns}), q, c.settings, bias)
            .toVector<float>();
    const std::vector<float> weights = nd::dequantize(q, c.settings).toVector<float>();
    const std::vector<float> biases =
        q.biases ? q.biases->toVector<float>() : std::vector<float>(weights.size(), 0.0f);
    const std::vector<float> b = bias ? bias->toVector<float>() : std::vector<float>(c.rows, 0.0f);
    const std::int64_t groups = c.columns / c.settings.groupSize;
    for (std::int64_t m = 0; m < c.xRows; ++m) {
      for (std::int64_t n = 0; n < c.rows; ++n) {
        // Each weight is scale · code + bias, and the two parts are summed apart: the error
        // scales with their sizes, as a dequantised weight's own rounding does.
        double expected = b[static_cast<std::size_t>(n)];
        double magnitude = std::fabs(expected);
        for (std::int64_t k = 0; k < c.columns; ++k) {
          const double xk = x[static_cast<std::size_t>(m * c.columns + k)];
          const double wk = weights[static_cast<std::size_t>(n * c.columns + k)];
          const double bk = biases[static_cast<std::size_t>(n * groups + k / c.settings.groupSize)];
          expected += xk * wk;
          magnitude += std::fabs(xk) * (std::fabs(wk) + 2 * std::fabs(bk));
        }
        ASSERT_NEAR(y[static_cast<std::size_t>(m * c.rows + n)], expected, 1e-5 * magnitude)
            << c.settings.bits << " bits, group " << c.settings.groupSize << ", " << c.xRows
            << " x " << c.columns << " x " << c.rows << " at [" << m << ", " << n << "]";
      }
    }
  }
}

TEST_P(QuantizedMatmulTest, KeepsBatchAxesAndAcceptsHalfInputs) {
  const nd::QuantizedMatrix q = nd::quantize(randomArray({12, 64}, 1), affine(8, 32));
  const Array x = randomArray({2, 3, 64}, 2);
  const Array y = nd::quantizedMatmul(nd::astype(x, DType::bfloat16), q, affine(8, 32));
  ASSERT_EQ(y.shape(), (nd::Shape{2, 3, 12}));
  EXPECT_EQ(y.dtype(), DType::float32);
  const std::vector<float> rounded =
      nd::astype(nd::astype(x, DType::bfloat16), DType::float32).toVector<float>();
  const std::vector<float> flat =
      nd::quantizedMatmul(nd::array(rounded, {6, 64}), q, affine(8, 32)).toVector<float>();
  EXPECT_EQ(y.toVector<float>(), flat);
  EXPECT_EQ(nd::quantizedMatmul(nd::zeros({0, 64}), q, affine(8, 32)).shape(), (nd::Shape{0, 12}));
}

// A NaN activation must not vanish in any kernel: every output it meets is NaN.
TEST_P(QuantizedMatmulTest, PropagatesNaNActivations) {
  for (const int bits : {8, 4}) {
    const nd::QuantizedMatrix q = nd::quantize(randomArray({9, 128}, 3), affine(bits, 64));
    for (const std::int64_t xRows : {1, 6, 70}) {
      std::vector<float> x = randomArray({xRows, 128}, 4).toVector<float>();
      x[70] = std::nanf("");
      const std::vector<float> y =
          nd::quantizedMatmul(nd::array(x, {xRows, 128}), q, affine(bits, 64)).toVector<float>();
      for (std::int64_t n = 0; n < 9; ++n) {
        EXPECT_TRUE(std::isnan(y[static_cast<std::size_t>(n)])) << bits << " bits, column " << n;
      }
    }
  }
}

// Each output is summed by one thread in a fixed order, so the thread count never shows.
TEST_P(QuantizedMatmulTest, ResultsDoNotDependOnTheThreadCount) {
  const int saved = nd::threadCount();
  const nd::QuantizedMatrix q = nd::quantize(randomArray({512, 512}, 5), affine(4, 64));
  for (const std::int64_t xRows : {1, 9, 70}) {
    const Array x = randomArray({xRows, 512}, 6);
    nd::setThreadCount(1);
    const std::vector<float> one = nd::quantizedMatmul(x, q, affine(4, 64)).toVector<float>();
    nd::setThreadCount(8);
    const std::vector<float> eight = nd::quantizedMatmul(x, q, affine(4, 64)).toVector<float>();
    EXPECT_EQ(one, eight) << xRows << " rows";
  }
  nd::setThreadCount(saved);
}

// Matrices sharing x are joined into one pass over the pool: each result must be exactly what
// its own call gives, at sizes that put matrix boundaries inside a thread's share of rows.
TEST_P(QuantizedMatmulTest, JoinedProductsEqualSeparateOnes) {
  const int saved = nd::threadCount();
  nd::setThreadCount(3);
  for (const int bits : {8, 4}) {
    const QuantizationSettings settings = affine(bits, 64);
    const std::vector<nd::QuantizedMatrix> ws = {nd::quantize(randomArray({37, 128}, 7), settings),
                                                 nd::quantize(randomArray({5, 128}, 8), settings),
                                                 nd::quantize(randomArray({70, 128}, 9), settings)};
    for (const std::int64_t xRows : {1, 3, 6, 70}) {
      const Array x = randomArray({xRows, 128}, 10);
      const std::vector<Array> joined = nd::quantizedMatmuls(x, {&ws[0], &ws[1], &ws[2]}, settings);
      ASSERT_EQ(joined.size(), ws.size());
      for (std::size_t j = 0; j < ws.size(); ++j) {
        const Array separate = nd::quantizedMatmul(x, ws[j], settings);
        EXPECT_EQ(joined[j].shape(), separate.shape());
        EXPECT_EQ(joined[j].toVector<float>(), separate.toVector<float>())
            << bits << " bits, " << xRows << " rows, matrix " << j;
      }
    }
    const nd::QuantizedMatrix narrower = nd::quantize(randomArray({4, 64}, 11), settings);
    EXPECT_THROW(nd::quantizedMatmuls(randomArray({1, 128}, 12), {&ws[0], &narrower}, settings),
                 nd::ArrayError);
  }
  nd::setThreadCount(saved);
}

// The gate and up products and their activation in one pass give the bits of the separate
// calls, for the row kernel's sizes and beyond them.
TEST_P(QuantizedMatmulTest, GatedProductEqualsTheActivationOfTheTwoProducts) {
  const int saved = nd::threadCount();
  nd::setThreadCount(3);
  for (const int bits : {8, 4}) {
    const QuantizationSettings settings = affine(bits, 64);
    const nd::QuantizedMatrix gate = nd::quantize(randomArray({70, 128}, 13), settings);
    const nd::QuantizedMatrix up = nd::quantize(randomArray({70, 128}, 14), settings);
    for (const std::int64_t xRows : {1, 3, 65}) {
      const Array x = randomArray({xRows, 128}, 15);
      const Array gated = nd::quantizedGatedMatmul(x, gate, up, settings);
      const Array separate = nd::siluMultiply(nd::quantizedMatmul(x, gate, settings),
                                              nd::quantizedMatmul(x, up, settings));
      EXPECT_EQ(gated.shape(), separate.shape());
      EXPECT_EQ(gated.toVector<float>(), separate.toVector<float>())
          << bits << " bits, " << xRows << " rows";
    }
    const nd::QuantizedMatrix shorter = nd::quantize(randomArray({69, 128}, 16), settings);
    const nd::QuantizedMatrix narrower = nd::quantize(randomArray({70, 64}, 17), settings);
    const Array x = randomArray({1, 128}, 18);
    EXPECT_THROW(nd::quantizedGatedMatmul(x, gate, shorter, settings), nd::ArrayError);
    EXPECT_THROW(nd::quantizedGatedMatmul(x, gate, narrower, settings), nd::ArrayError);
  }
  nd::setThreadCount(saved);
}

// Where a kernel takes several x rows at once (a prompt's), each row gets the bits it gets alone
// (a decoding step's): prompt and step agree exactly.
TEST_P(QuantizedMatmulTest, APromptsRowsGiveWhatEachGivesAlone) {
  if (nd::kernels::quantizedKernels(GetParam()).rowDotsOfInputs == nullptr) {
    GTEST_SKIP() << "this path takes x rows one at a time";
  }
  for (const int bits : {8, 4}) {
    for (const int group : {32, 64, 128}) {
      const QuantizationSettings settings = affine(bits, group);
      const nd::QuantizedMatrix w = nd::quantize(randomArray({37, 384}, 19), settings);
      const Array x = randomArray({7, 384}, 20); // four rows together, then three
      const std::vector<float> together = nd::quantizedMatmul(x, w, settings).toVector<float>();
      for (std::int64_t m = 0; m < 7; ++m) {
        const Array row = nd::slice(x, 0, m, m + 1);
        const std::vector<float> alone = nd::quantizedMatmul(row, w, settings).toVector<float>();
        EXPECT_EQ(std::vector<float>(together.begin() + m * 37, together.begin() + (m + 1) * 37),
                  alone)
            << bits << " bits, groups of " << group << ", row " << m;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, QuantizedMatmulTest,
                         ::testing::Values(QuantizedPath::scalar, QuantizedPath::avx2,
                                           QuantizedPath::avx512),
                         [](const auto &info) {
                           return std::string(nd::kernels::quantizedPathName(info.param));
                         });

} // namespace
