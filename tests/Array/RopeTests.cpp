/*
 * Checks both call forms of nd::rope: one takes ready cosine and sine tables, the other derives
 * its angles from a base, a scale and a position offset. Each is compared with plain loops written
 * here, the table form with zero tolerance and the offset form within 1e-6. Both loops split the
 * rotated entries into a lower and an upper half and pair entry j with the one half a width
 * further on. The last test covers arguments that must raise ArrayError.
 */
#include "Array/Fast.h"
#include "tests/Array/KernelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using nd::Array;
using nd::DType;
using nd::Shape;

// x·cos + rotateHalf(x)·sin with tables [B, L, D] shared by every head of x [B, H, L, D], in the
// same float32 operations.
std::vector<double> rotated(const std::vector<float> &x, const std::vector<float> &c,
                            const std::vector<float> &s, std::int64_t batch, std::int64_t heads,
                            std::int64_t positions, std::int64_t width) {
  std::vector<double> out;
  for (std::int64_t b = 0; b < batch; ++b) {
    for (std::int64_t h = 0; h < heads; ++h) {
      for (std::int64_t l = 0; l < positions; ++l) {
        const float *row = &x[static_cast<std::size_t>(((b * heads + h) * positions + l) * width)];
        // The index has no h term: for 4 positions, batch 1 at position 2 reads table row 6
        // whatever the head.
        const std::size_t t = static_cast<std::size_t>((b * positions + l) * width);
        for (std::int64_t j = 0; j < width; ++j) {
          // With width 6, j = 1 takes −row[4] and j = 4 takes row[1].
          const float partner = j < width / 2 ? -row[j + width / 2] : row[j - width / 2];
          out.push_back(row[j] * c[t + j] + partner * s[t + j]);
        }
      }
    }
  }
  return out;
}

TEST(Rope, TablesBroadcastOverHeadsAndPairHalves) {
  const Array x = kerneltest::randomArray({2, 3, 4, 6}, 1);
  const Array c = kerneltest::randomArray({2, 1, 4, 6}, 2);
  const Array s = kerneltest::randomArray({2, 1, 4, 6}, 3);
  const std::vector<double> expected =
      rotated(x.toVector<float>(), c.toVector<float>(), s.toVector<float>(), 2, 3, 4, 6);
  kerneltest::expectNear(nd::rope(x, c, s), expected, 0.0);

  // Rotating by a quarter turn moves x[j + D/2] into −x[j] and x[j] into x[j + D/2].
  const Array v = nd::array<float>({1, 2, 3, 4}, {1, 1, 1, 4});
  // With cosine 0 and sine 1 only the partner term is left, so entry 0 becomes −3 and entry 2
  // becomes 1.
  const Array out = nd::rope(v, nd::zeros({4}), nd::ones({4}));
  EXPECT_EQ(out.toVector<float>(), (std::vector<float>{-3, -4, 1, 2}));
}

TEST(Rope, PositionsFromAnOffsetMatchTheTableForm) {
  const std::int64_t positions = 5, width = 8, dims = 6, offset = 3;
  const float base = 10000.0f;
  const Array x = kerneltest::randomArray({1, 2, positions, width}, 4);
  std::vector<float> c, s;
  for (std::int64_t l = 0; l < positions; ++l) {
    for (std::int64_t j = 0; j < width; ++j) {
      // Both halves must get the same angle: with dims 6, j = 1 and j = 4 both give pair 1.
      const std::int64_t pair = j < dims ? j % (dims / 2) : 0;
      const float inverse =
          1.0f / std::pow(base, static_cast<float>(2 * pair) / static_cast<float>(dims));
      // The factor 2 is the scale passed to rope below; position 0 of pair 0 gets (3 + 0) · 2 · 1
      // = 6.
      const float angle = static_cast<float>(offset + l) * 2.0f * inverse;
      c.push_back(j < dims ? std::cos(angle) : 1.0f);
      s.push_back(j < dims ? std::sin(angle) : 0.0f);
    }
  }
  const Array out = nd::rope(x, dims, base, 2.0f, offset);
  const std::vector<float> xv = x.toVector<float>(), ov = out.toVector<float>();
  // Rows run through both heads in turn, so row 7 is head 1 at position 2 and reuses the table row
  // of position 2.
  for (std::int64_t row = 0; row < 2 * positions; ++row) {
    const std::int64_t l = row % positions;
    for (std::int64_t j = 0; j < width; ++j) {
      const std::size_t i = static_cast<std::size_t>(row * width + j);
      const std::size_t t = static_cast<std::size_t>(l * width + j);
      if (j >= dims) {
        EXPECT_EQ(ov[i], xv[i]) << "entries past dims pass unchanged";
        continue;
      }
      // The halves are those of dims, not of width: j = 4 pairs with j = 1, three entries back.
      const float partner = j < dims / 2 ? -xv[i + dims / 2] : xv[i - dims / 2];
      EXPECT_NEAR(ov[i], xv[i] * c[t] + partner * s[t], 1e-6);
    }
  }
}

TEST(Rope, RefusesOddWidthsAndTablesThatDoNotBroadcast) {
  EXPECT_THROW(nd::rope(nd::zeros({1, 5}), nd::zeros({5}), nd::zeros({5})), nd::ArrayError);
  EXPECT_THROW(nd::rope(nd::zeros({2, 4}), nd::zeros({3, 4}), nd::zeros({3, 4})), nd::ArrayError);
  EXPECT_THROW(nd::rope(nd::zeros({2, 4}), 5, 10000.0f, 1.0f, 0), nd::ArrayError);
  EXPECT_THROW(nd::rope(nd::zeros({2, 4}), 4, 10000.0f, 1.0f, -1), nd::ArrayError);
}

} // namespace
