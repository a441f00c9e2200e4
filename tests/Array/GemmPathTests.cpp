// The large-product paths (OpenBLAS and the vector paths' panels) against a double-precision
// reference, on shapes with tails in every blocking.

#include "Array/Detail/Convert.h"
#include "Array/Detail/Gemm.h"
#include "Array/Kernels/KernelPath.h"
#include "Array/ThreadPool.h"
#include "tests/Array/KernelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using nd::DType;
using nd::KernelPath;

// The product under test is c[m, n] = Σ over t of x_t·b_t, with x_t of shape [m, depths[t]].
// checkProduct looks at accumulate before start, so a case that set both would get no bias row in
// its reference.
struct ProductCase {
  std::int64_t m, n;
  std::vector<std::int64_t> depths; // one term each
  DType weightType;
  bool weightRows; // b stored [n, depth] (x·Wᵀ) rather than [depth, n]
  bool accumulate;
  bool start = false; // sums start from a bias row rather than zero
};

// A term's b as bytes of weightType, and the same values as floats.
struct Weight {
  std::vector<std::byte> bytes;
  std::vector<float> values;
};

// For the 16-bit types each value is narrowed, stored, then widened back into values. The
// reference therefore multiplies by exactly the number held in bytes, and the rounding of the
// narrowing never counts against the kernel's tolerance.
Weight makeWeight(std::int64_t count, DType dtype, std::uint32_t seed) {
  Weight w;
  w.values = kerneltest::randomValues(count, seed);
  const std::size_t item = nd::itemSize(dtype);
  w.bytes.resize(static_cast<std::size_t>(count) * item);
  for (std::int64_t i = 0; i < count; ++i) {
    std::byte *at = w.bytes.data() + i * item;
    if (dtype == DType::bfloat16) {
      const nd::bfloat16 v = nd::toBFloat16(w.values[i]);
      std::memcpy(at, &v, item);
      w.values[i] = nd::detail::toFloat(v);
    } else if (dtype == DType::float16) {
      const nd::float16 v = nd::toFloat16(w.values[i]);
      std::memcpy(at, &v, item);
      w.values[i] = nd::detail::toFloat(v);
    } else {
      std::memcpy(at, &w.values[i], item);
    }
  }
  return w;
}

void checkProduct(const ProductCase &c) {
  // Three spare columns per row keep their initial values, which shows up a write past column n.
  const std::int64_t ldc = c.n + 3;
  std::vector<std::vector<float>> inputs;
  std::vector<Weight> weights;
  std::vector<nd::detail::GemmTerm> terms;
  for (std::size_t t = 0; t < c.depths.size(); ++t) {
    const std::int64_t depth = c.depths[t];
    // A stride wider than the depth tells a kernel that steps by lda from one that steps by depth.
    const std::int64_t lda = depth + 5;
    inputs.push_back(kerneltest::randomValues(c.m * lda, 10 + static_cast<std::uint32_t>(t)));
    weights.push_back(makeWeight(c.n * depth, c.weightType, 20 + static_cast<std::uint32_t>(t)));
    // The two numbers after the type are the steps along depth and along n: 1 and depth when rows
    // of b are stored whole, n and 1 otherwise. They mirror the two forms of wAt below.
    const auto b =
        c.weightRows
            ? nd::detail::gemmOperand(weights[t].bytes.data(), c.weightType, 1, depth, depth, c.n)
            : nd::detail::gemmOperand(weights[t].bytes.data(), c.weightType, c.n, 1, depth, c.n);
    ASSERT_TRUE(b.has_value());
    // The term keeps raw pointers into inputs[t] and weights[t]. Growing the outer vectors moves
    // the inner ones without moving their buffers, so earlier terms stay valid.
    terms.push_back({inputs[t].data(), lda, depth, *b});
  }
  const std::vector<float> initial = kerneltest::randomValues(c.m * ldc, 3);
  const std::vector<float> start = kerneltest::randomValues(c.n, 4);
  // scale sums the absolute values of everything added into an element. The tolerance follows it
  // rather than the result, because terms of opposite sign can cancel to nearly zero while their
  // rounding errors remain.
  std::vector<double> expected(initial.size()), scale(initial.size());
  for (std::int64_t r = 0; r < c.m; ++r) {
    for (std::int64_t j = 0; j < c.n; ++j) {
      const std::int64_t at = r * ldc + j;
      expected[at] = c.accumulate ? initial[at] : c.start ? start[j] : 0.0;
      scale[at] = std::fabs(expected[at]);
      for (std::size_t t = 0; t < terms.size(); ++t) {
        for (std::int64_t k = 0; k < c.depths[t]; ++k) {
          // With n = 33 and depth 17 stored by rows, j = 2 and k = 3 read element 2 * 17 + 3 = 37.
          // Stored the other way with n = 70, k = 2 and j = 3 read 2 * 70 + 3 = 143.
          const std::int64_t wAt = c.weightRows ? j * c.depths[t] + k : k * c.n + j;
          const double term = double(inputs[t][r * terms[t].lda + k]) * weights[t].values[wAt];
          expected[at] += term;
          scale[at] += std::fabs(term);
        }
      }
    }
  }
  for (const KernelPath path : nd::availableKernelPaths()) {
    SCOPED_TRACE(std::string(nd::kernelPathName(path)));
    const KernelPath saved = nd::kernelPath();
    nd::setKernelPath(path);
    // The output begins with random values even when accumulate is false, so an element that gemm
    // fails to overwrite shows up as a mismatch.
    std::vector<float> c2 = initial;
    nd::detail::gemm(c.m, c.n, terms, c2.data(), ldc, c.accumulate,
                     c.start ? start.data() : nullptr);
    // Restored before the comparisons, because a failing ASSERT returns from this function and
    // would leave the forced path set for later tests.
    nd::setKernelPath(saved);
    for (std::int64_t r = 0; r < c.m; ++r) {
      for (std::int64_t j = 0; j < ldc; ++j) {
        const std::int64_t at = r * ldc + j;
        if (j >= c.n) {
          ASSERT_EQ(c2[at], initial[at]) << "row " << r << " padding column " << j;
        } else {
          // For a depth of 0 with no bias row scale is 0, and only the 1e-30 is left as tolerance.
          ASSERT_NEAR(c2[at], expected[at], 1e-5 * scale[at] + 1e-30)
              << "row " << r << " column " << j;
        }
      }
    }
  }
}

TEST(GemmPaths, MatchTheReference) {
  const ProductCase cases[] = {
      {9, 32, {1}, DType::float32, true, false},              // one panel, one deep
      {13, 33, {17}, DType::float32, true, true},             // a one-column panel tail
      {200, 257, {300}, DType::float32, true, false},         // tails in rows, panels, depth
      {205, 96, {96, 96, 0, 96}, DType::float32, true, true}, // terms summed, one empty
      {31, 70, {19}, DType::float32, false, false},           // b stored [depth, n]
      {12, 40, {33}, DType::bfloat16, true, false},           // 16-bit weights, row kernels
      {70, 40, {33}, DType::bfloat16, true, false},           // 16-bit weights widened
      {80, 45, {70}, DType::float16, true, false},            // and a panel's tail of them
      {30, 64, {20}, DType::float16, false, true},
      {25, 48, {530}, DType::float32, true, true},                 // depth over two chunks
      {40, 45, {70, 70}, DType::float32, true, false, true},       // from a bias row
      {40, 20, {70}, DType::float32, true, false, true},           // narrower than a panel
      {4, 45, {70}, DType::float32, true, false, true},            // few rows
      {9, 200, {16500, 16500}, DType::float32, true, false, true}, // b packed in two strips
      {20, 40, {0}, DType::float32, true, false},                  // nothing to sum: zeros
      {20, 40, {0}, DType::float32, true, false, true},            // nothing to sum: the bias
  };
  for (const ProductCase &c : cases) {
    SCOPED_TRACE("m " + std::to_string(c.m) + " n " + std::to_string(c.n));
    // A failing ASSERT leaves only checkProduct, so the remaining cases still run.
    checkProduct(c);
  }
}

TEST(GemmPaths, ResultsDoNotDependOnTheThreadCount) {
  const std::int64_t m = 500, n = 300, depth = 200;
  const std::vector<float> a = kerneltest::randomValues(m * depth, 5);
  const std::vector<float> b = kerneltest::randomValues(n * depth, 6);
  const std::vector<float> bias = kerneltest::randomValues(n, 7);
  const auto operand = nd::detail::gemmOperand(b.data(), DType::float32, 1, depth, depth, n);
  ASSERT_TRUE(operand.has_value());
  // The second term starts one row into a, so only m - 1 = 499 rows can be read from it, which is
  // why gemm is called with m - 1. It also uses one column less of the same operand while keeping
  // the full stride.
  const std::vector<nd::detail::GemmTerm> terms{{a.data(), depth, depth, *operand},
                                                {a.data() + depth, depth, depth - 1, *operand}};
  const int saved = nd::threadCount();
  std::vector<std::vector<float>> results;
  for (const int threads : {1, 3, 8}) {
    nd::setThreadCount(threads);
    // The last row is never part of the product and stays zero in each result, so whole vectors
    // can be compared.
    std::vector<float> c(static_cast<std::size_t>(m * n));
    nd::detail::gemm(m - 1, n, terms, c.data(), n, false, bias.data());
    results.push_back(c);
  }
  nd::setThreadCount(saved);
  // Compared exactly: splitting the work differently must not change the order in which an
  // element's terms are added.
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

} // namespace
