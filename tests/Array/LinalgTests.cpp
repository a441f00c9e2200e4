/*
 * Checks nd::linear, nd::linears and nd::matmul against a plain triple loop in double precision.
 * The loop also sums the absolute products behind each element, and that sum sets how far the
 * float result may stray. Where two calls describe the same products through different views,
 * shapes or groupings, most tests ask for equal bits instead of closeness. The rest cover empty
 * operands, vector operands and the errors for operands that do not fit.
 */
#include "Array/Linalg.h"
#include "Array/Memory.h"
#include "Array/Ops.h"
#include "tests/Array/KernelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using nd::Array;
using nd::DType;
using nd::Shape;

// out[m, n] = Σ_k a[m·rowA + k·colA] · b[k·rowB + n·colB] in double, with the sums of absolute
// products as the scale.
struct Reference {
  // Both are row-major m × n, and scale[i] is at least |values[i]|, so a sum that cancels to
  // nearly zero still gets a usable tolerance.
  std::vector<double> values, scale;
};

// Both inputs must be dense and row-major. With `bIsWeight`, b is [n, depth] and its row j is
// used; otherwise b is [depth, n] and its column j is. For depth 7, n 5, j = 2, k = 4 that is
// b[18] or b[22].
Reference product(const std::vector<float> &a, const std::vector<float> &b, std::int64_t m,
                  std::int64_t depth, std::int64_t n, bool bIsWeight) {
  // The vectors start at zero, which the += below relies on; a depth of 0 leaves every element
  // zero.
  Reference ref{std::vector<double>(static_cast<std::size_t>(m * n)),
                std::vector<double>(static_cast<std::size_t>(m * n))};
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t k = 0; k < depth; ++k) {
        // Both factors are widened before multiplying. A product of two floats fits a double
        // exactly, so only the additions round.
        const double term =
            double(a[i * depth + k]) * double(bIsWeight ? b[j * depth + k] : b[k * n + j]);
        ref.values[i * n + j] += term;
        ref.scale[i * n + j] += std::fabs(term);
      }
    }
  }
  return ref;
}

// Shapes for one product: x is [m, depth], the weight [n, depth] and the result [m, n].
struct LinearCase {
  std::int64_t m, depth, n;
  DType weightType;
  bool bias;
};

TEST(Linear, MatchesTheReferenceAcrossSmallAndTiledPaths) {
  // The cases of 8 and 9 rows differ in nothing but m, so a failure in just one of them points at
  // the row count.
  const LinearCase cases[] = {
      {1, 1, 1, DType::float32, false},     {1, 17, 5, DType::float32, true},
      {3, 33, 70, DType::bfloat16, false},  {4, 64, 129, DType::float16, true},
      {8, 65, 300, DType::bfloat16, true},  {9, 65, 300, DType::bfloat16, true},
      {300, 31, 257, DType::float32, true}, {257, 40, 513, DType::float16, false},
      {20, 3, 600, DType::float32, false},
  };
  for (const LinearCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.depth) + "x" + std::to_string(c.n));
    const Array x = kerneltest::randomArray({c.m, c.depth}, 1);
    const Array w = kerneltest::randomArray({c.n, c.depth}, 2, c.weightType);
    const Array b = kerneltest::randomArray({c.n}, 3);
    // The weights are read back after their conversion to the case's type, so the reference
    // multiplies the rounded values the kernel gets and that rounding does not count as an error.
    Reference ref = product(x.toVector<float>(), w.toVector<float>(), c.m, c.depth, c.n, true);
    if (c.bias) {
      const std::vector<float> bias = b.toVector<float>();
      for (std::size_t i = 0; i < ref.values.size(); ++i) {
        // i runs over the flat [m, n] result, so i % n is the column: with n = 129, i = 130 is row
        // 1, column 1 and takes bias[1]. The bias joins the scale too, being one more term of the
        // sum.
        ref.values[i] += bias[i % static_cast<std::size_t>(c.n)];
        ref.scale[i] += std::fabs(bias[i % static_cast<std::size_t>(c.n)]);
      }
    }
    const Array out = c.bias ? nd::linear(x, w, b) : nd::linear(x, w);
    EXPECT_EQ(out.shape(), (Shape{c.m, c.n}));
    EXPECT_EQ(out.dtype(), DType::float32);
    kerneltest::expectNear(out, ref.values, ref.scale, 1e-5);
  }
}

TEST(Linear, KeepsLeadingAxesAndHandlesEmptyOperands) {
  const Array x = kerneltest::randomArray({2, 3, 5}, 4);
  const Array w = kerneltest::randomArray({4, 5}, 5);
  // Views x's storage as six rows of 5 with strides {5, 1}, so row 3 here is x[1, 0]. Folding the
  // leading axes must not change a bit of the result.
  const Array flat = nd::linear(Array(x.storage(), {6, 5}, {5, 1}, 0, DType::float32), w);
  const Array out = nd::linear(x, w);
  EXPECT_EQ(out.shape(), (Shape{2, 3, 4}));
  EXPECT_EQ(out.toVector<float>(), flat.toVector<float>());

  // No inputs: the bias alone. No rows: an empty result.
  const Array bias = nd::array<float>({1, 2});
  EXPECT_EQ(nd::linear(nd::zeros({3, 0}), nd::zeros({2, 0}), bias).toVector<float>(),
            (std::vector<float>{1, 2, 1, 2, 1, 2}));
  EXPECT_EQ(nd::linear(nd::zeros({0, 5}), w).shape(), (Shape{0, 4}));
}

// Projections of one input in one pass give each projection's own result, bit for bit, on the
// joined row-kernel path and on the paths it leaves to separate products.
TEST(Linear, JoinedProjectionsEqualSeparateOnes) {
  // `first` types the first weight and `second` the other two, so two of the cases mix types
  // within one call.
  const struct {
    std::int64_t m;
    DType first, second;
  } cases[] = {{1, DType::bfloat16, DType::bfloat16},
               {4, DType::float16, DType::bfloat16},
               {3, DType::float32, DType::bfloat16},
               {9, DType::float32, DType::float32},
               {70, DType::bfloat16, DType::bfloat16}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + " rows");
    const Array x = kerneltest::randomArray({c.m, 96}, 1);
    // Built as [96, 130] and turned to [130, 96] below, so one weight comes from a transpose. The
    // three weights then have 200, 130 and 1 rows, all of depth 96.
    const Array transposed = kerneltest::randomArray({96, 130}, 4, c.second);
    const std::vector<Array> weights = {kerneltest::randomArray({200, 96}, 2, c.first),
                                        nd::transpose(transposed, {1, 0}),
                                        kerneltest::randomArray({1, 96}, 3, c.second)};
    const std::vector<Array> joined = nd::linears(x, weights);
    ASSERT_EQ(joined.size(), weights.size());
    for (std::size_t j = 0; j < weights.size(); ++j) {
      EXPECT_EQ(joined[j].shape(), (Shape{c.m, weights[j].shape(0)}));
      EXPECT_EQ(joined[j].toVector<float>(), nd::linear(x, weights[j]).toVector<float>()) << j;
    }
  }
  EXPECT_TRUE(nd::linears(kerneltest::randomArray({2, 8}, 5), {}).empty());
  // The first weight fits x, but the second has depth 7 against x's 8; one misfit refuses the
  // whole call.
  EXPECT_THROW(
      nd::linears(kerneltest::randomArray({2, 8}, 5), {nd::zeros({3, 8}), nd::zeros({3, 7})}),
      nd::ArrayError);
}

TEST(Matmul, BroadcastsBatchesAndReadsStridedOperands) {
  // The batch axes [2, 1] and [3] broadcast to [2, 3], so each of a's two matrices meets each of
  // b's three.
  const Array a = kerneltest::randomArray({2, 1, 3, 7}, 6);
  const Array b = kerneltest::randomArray({3, 7, 5}, 7);
  const Array out = nd::matmul(a, b);
  ASSERT_EQ(out.shape(), (Shape{2, 3, 3, 5}));
  const std::vector<float> av = a.toVector<float>(), bv = b.toVector<float>();
  const std::vector<float> result = out.toVector<float>();
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) {
      // One matrix of a holds 3 · 7 = 21 values and one of b 7 · 5 = 35, so these offsets cut out
      // the pair for batch [i, j].
      const std::vector<float> ai(av.begin() + i * 21, av.begin() + i * 21 + 21);
      const std::vector<float> bj(bv.begin() + j * 35, bv.begin() + j * 35 + 35);
      const Reference ref = product(ai, bj, 3, 7, 5, false);
      for (int e = 0; e < 15; ++e) {
        // Each product has 3 · 5 = 15 values; batch [1, 2] is the sixth and starts at 75.
        ASSERT_NEAR(result[(i * 3 + j) * 15 + e], ref.values[e], 1e-5 * ref.scale[e]);
      }
    }
  }

  // b seen transposed (a weight [N, K] as [K, N]) and b reversed along K: same products.
  const Array w = kerneltest::randomArray({6, 4}, 8);
  const Array x = kerneltest::randomArray({10, 4}, 9);
  // Element [k, n] lies at k + 4n, which is w[n, k], so this is w transposed without moving data.
  const Array wT(w.storage(), {4, 6}, {1, 4}, 0, DType::float32);
  EXPECT_EQ(nd::matmul(x, wT).toVector<float>(), nd::linear(x, w).toVector<float>());
  // Element [k, n] lies at 3 - k + 4n. The offset 3 keeps the negative stride inside the storage:
  // column 0 reads 3, 2, 1, 0.
  const Array reversed(w.storage(), {4, 6}, {-1, 4}, 3, DType::float32);
  // `product` indexes dense data, so the reversed view is made contiguous first.
  const Reference ref =
      product(x.toVector<float>(), reversed.contiguous().toVector<float>(), 10, 4, 6, false);
  kerneltest::expectNear(nd::matmul(x, reversed), ref.values, ref.scale, 1e-5);
}

TEST(Matmul, VectorOperandsDropTheirAxis) {
  // By hand: m · v3 is {1 - 3, 4 - 6}, v2 · m is {1 + 40, 2 + 50, 3 + 60}, and v3 · v3 is 1 + 0 +
  // 1 with no axis left.
  const Array m = nd::array<float>({1, 2, 3, 4, 5, 6}, {2, 3});
  const Array v3 = nd::array<float>({1, 0, -1});
  const Array v2 = nd::array<float>({1, 10});
  EXPECT_EQ(nd::matmul(m, v3).shape(), (Shape{2}));
  EXPECT_EQ(nd::matmul(m, v3).toVector<float>(), (std::vector<float>{-2, -2}));
  EXPECT_EQ(nd::matmul(v2, m).toVector<float>(), (std::vector<float>{41, 52, 63}));
  EXPECT_EQ(nd::matmul(v3, v3).shape(), (Shape{}));
  EXPECT_EQ(nd::matmul(v3, v3).item<float>(), 2.0f);
}

TEST(Matmul, RefusesBadOperands) {
  // Each case has one fault. In the second the inner sizes agree but batches of 2 and 3 cannot
  // broadcast; in the third the shapes fit and only the integer type is wrong.
  const struct {
    Array a, b;
    const char *message;
  } cases[] = {
      {nd::zeros({2, 3}), nd::zeros({4, 5}), "matmul: shapes [2, 3] and [4, 5] do not match"},
      {nd::zeros({2, 2, 3}), nd::zeros({3, 3, 1}),
       "matmul: shapes [2, 2, 3] and [3, 3, 1] do not match"},
      {nd::zeros({2, 3}, DType::int32), nd::zeros({3, 1}),
       "matmul: expected floating arrays, got int32 and float32"},
      {Array(1.0f), nd::zeros({1, 1}), "matmul: shapes [] and [1, 1] do not match"},
  };
  for (const auto &c : cases) {
    try {
      nd::matmul(c.a, c.b);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const nd::ArrayError &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // In turn: depth 3 against 5, a bias of 3 for 4 outputs, and a weight with a single axis.
  EXPECT_THROW(nd::linear(nd::zeros({2, 3}), nd::zeros({4, 5})), nd::ArrayError);
  EXPECT_THROW(nd::linear(nd::zeros({2, 3}), nd::zeros({4, 3}), nd::zeros({3})), nd::ArrayError);
  EXPECT_THROW(nd::linear(nd::zeros({2, 3}), nd::zeros({3})), nd::ArrayError);
}

} // namespace
