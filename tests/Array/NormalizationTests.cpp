/*
 * Compares nd::rmsNorm and nd::layerNorm with double-precision formulas applied to each row of the
 * last axis. Other tests demand equal bits from a strided input and its contiguous copy, and
 * errors for parameters that do not fit the row. The references are filled row by row, in the
 * order the results are read out.
 */
#include "Array/Fast.h"
#include "Array/Ops.h"
#include "tests/Array/KernelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using nd::Array;
using nd::DType;
using nd::Shape;

TEST(Normalization, MatchTheReferenceAtAwkwardWidths) {
  // At width 1 the only value is its own mean, so the layer norm reference is 0 before the bias
  // and eps alone keeps its divisor from being zero.
  for (const std::int64_t width : {1, 5, 16, 17, 128, 1025}) {
    SCOPED_TRACE("width " + std::to_string(width));
    const Array x = kerneltest::randomArray({3, width}, 1);
    const Array w = kerneltest::randomArray({width}, 2, DType::bfloat16);
    const Array b = kerneltest::randomArray({width}, 3);
    const std::vector<float> xv = x.toVector<float>(), wv = w.toVector<float>(),
                             bv = b.toVector<float>();
    std::vector<double> rms, plain, affine;
    for (std::int64_t r = 0; r < 3; ++r) {
      double squares = 0, total = 0, deviations = 0;
      for (std::int64_t i = 0; i < width; ++i) {
        squares += double(xv[r * width + i]) * xv[r * width + i];
        total += xv[r * width + i];
      }
      const double mean = total / width;
      for (std::int64_t i = 0; i < width; ++i) {
        // The deviations need the finished mean, hence a second pass over the row.
        deviations += (xv[r * width + i] - mean) * (xv[r * width + i] - mean);
      }
      for (std::int64_t i = 0; i < width; ++i) {
        const double v = xv[r * width + i];
        // eps is added to the mean square inside the root, not to the root itself; the kernel must
        // place it the same way to match.
        rms.push_back(v / std::sqrt(squares / width + 1e-6) * wv[i]);
        const double n = (v - mean) / std::sqrt(deviations / width + 1e-5);
        plain.push_back(n);
        affine.push_back(n * wv[i] + bv[i]);
      }
    }
    kerneltest::expectNear(nd::rmsNorm(x, w, 1e-6f), rms, 1e-5);
    // bfloat16 weights widened as they are read, or first: the same bits.
    EXPECT_EQ(nd::rmsNorm(x, w, 1e-6f).toVector<float>(),
              nd::rmsNorm(x, nd::astype(w, DType::float32), 1e-6f).toVector<float>());
    kerneltest::expectNear(nd::layerNorm(x, 1e-5f), plain, 1e-4);
    kerneltest::expectNear(nd::layerNorm(x, w, b, 1e-5f), affine, 1e-4);
  }
}

TEST(Normalization, ReadsStridedInputAndKeepsItsShape) {
  const Array x = kerneltest::randomArray({4, 6}, 4);
  // Element [i, j] lies at i + 6j, which is x[j, i], so the four values of a normalized row are 6
  // apart in storage.
  const Array transposed(x.storage(), {6, 4}, {1, 6}, 0, DType::float32);
  const Array w = nd::ones({4});
  const Array out = nd::rmsNorm(transposed, w, 1e-6f);
  EXPECT_EQ(out.shape(), (Shape{6, 4}));
  EXPECT_EQ(out.toVector<float>(),
            nd::rmsNorm(transposed.contiguous(), w, 1e-6f).toVector<float>());
  // An all-zero row stays zero (eps keeps the division finite).
  EXPECT_EQ(nd::rmsNorm(nd::zeros({1, 3}), nd::ones({3}), 1e-6f).toVector<float>(),
            (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(nd::layerNorm(nd::zeros({0, 3}), 1e-5f).shape(), (Shape{0, 3}));
}

TEST(Normalization, RefusesMismatchedParameters) {
  // In turn: a weight of 5 for rows of 4, a scalar with no axis to normalize, a bias of 3 beside a
  // weight of 4, and integer input.
  EXPECT_THROW(nd::rmsNorm(nd::zeros({2, 4}), nd::ones({5}), 1e-6f), nd::ArrayError);
  EXPECT_THROW(nd::rmsNorm(Array(1.0f), nd::ones({1}), 1e-6f), nd::ArrayError);
  EXPECT_THROW(nd::layerNorm(nd::zeros({2, 4}), nd::ones({4}), nd::ones({3}), 1e-5f),
               nd::ArrayError);
  EXPECT_THROW(nd::layerNorm(nd::zeros({2, 4}, DType::int32), 1e-5f), nd::ArrayError);
}

} // namespace
