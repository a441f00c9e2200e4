/*
 * Checks the operations that rearrange, join, cut, pad or repeat arrays without computing new
 * values. Small inputs are compared with results written out by hand, a larger transposed copy
 * with index arithmetic, and refused arguments with the full error text. Storage identity is
 * tested separately, since equal values alone cannot tell a view from a copy.
 */
#include "Array/Ops.h"
#include "OpsTestSupport.h"

namespace {

using nd::Array;
using nd::DType;
using testing_support::Expected;
using testing_support::expectError;

// [2, 3, 2] holding 0 ... 11.
Array cube() {
  // Element [i, j, k] is 6i + 2j + k, so [1, 2, 0] holds 10.
  return nd::reshape(nd::arange(12, DType::float32), {2, 3, 2});
}

TEST(Structural, ViewsAndCopies) {
  const Array x = cube();
  const Array m = nd::array<float>({1, 2, 3, 4, 5, 6}, {2, 3});
  // Each row gives a name, the result, and its expected shape, dtype and values in row order. The
  // −1 in a reshape is inferred: 12 / 3 = 4, and 0 / 6 = 0 for the empty array. A slice takes
  // axis, start, stop and step, with stop excluded: start −1 on an axis of 3 is index 2, 3 / 2 is
  // the integer 1, and −10 to 10 on an axis of 4 is cut to 0 to 4. Windows of 3 every 2 entries
  // over 7 number (7 − 3) / 2 + 1 = 3. The reflection repeats neither end value.
  const Expected rows[] = {
      {"reshape -1",
       nd::reshape(x, {3, -1}),
       {3, 4},
       DType::float32,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"reshape a transposed view",
       nd::reshape(nd::transpose(m), {6}),
       {6},
       DType::float32,
       {1, 4, 2, 5, 3, 6}},
      {"reshape to empty", nd::reshape(nd::zeros({0, 3}), {-1, 6}), {0, 6}, DType::float32, {}},
      {"transpose (1, 0)", nd::transpose(m), {3, 2}, DType::float32, {1, 4, 2, 5, 3, 6}},
      {"transpose (0, 2, 1)",
       nd::transpose(x, {0, 2, 1}),
       {2, 2, 3},
       DType::float32,
       {0, 2, 4, 1, 3, 5, 6, 8, 10, 7, 9, 11}},
      {"transpose (1, 2, 0)",
       nd::transpose(x, {1, 2, 0}),
       {3, 2, 2},
       DType::float32,
       {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}},
      {"expandDims 0", nd::expandDims(m, 0), {1, 2, 3}, DType::float32, {1, 2, 3, 4, 5, 6}},
      {"expandDims 1", nd::expandDims(m, 1), {2, 1, 3}, DType::float32, {1, 2, 3, 4, 5, 6}},
      {"expandDims -1", nd::expandDims(m, -1), {2, 3, 1}, DType::float32, {1, 2, 3, 4, 5, 6}},
      {"squeeze 1",
       nd::squeeze(nd::zeros({2, 1, 3}), 1),
       {2, 3},
       DType::float32,
       {0, 0, 0, 0, 0, 0}},
      {"squeeze all", nd::squeeze(nd::zeros({1, 2, 1})), {2}, DType::float32, {0, 0}},
      {"concatenate 1",
       nd::concatenate({m, nd::full({2, 1}, 9.0f)}, 1),
       {2, 4},
       DType::float32,
       {1, 2, 3, 9, 4, 5, 6, 9}},
      {"concatenate -1 promotes",
       nd::concatenate({nd::array<std::int32_t>({1}), nd::array<float>({0.5f})}, -1),
       {2},
       DType::float32,
       {1, 0.5}},
      {"concatenate 0 of views",
       nd::concatenate({nd::transpose(m), nd::transpose(m)}, 0),
       {6, 2},
       DType::float32,
       {1, 4, 2, 5, 3, 6, 1, 4, 2, 5, 3, 6}},
      {"stack 0",
       nd::stack({nd::arange(2), nd::arange(2), nd::arange(2)}),
       {3, 2},
       DType::int32,
       {0, 1, 0, 1, 0, 1}},
      {"stack 1",
       nd::stack({nd::array<std::int32_t>({1, 2}), nd::array<std::int32_t>({3, 4})}, 1),
       {2, 2},
       DType::int32,
       {1, 3, 2, 4}},
      {"split second piece", nd::split(nd::arange(8), 4, 0)[1], {2}, DType::int32, {2, 3}},
      {"split channels", nd::split(m, 3, 1)[2], {2, 1}, DType::float32, {3, 6}},
      {"slice last position", nd::slice(x, 1, -1, 3), {2, 1, 2}, DType::float32, {4, 5, 10, 11}},
      {"slice second half", nd::slice(m, -1, 3 / 2, 3), {2, 2}, DType::float32, {2, 3, 5, 6}},
      {"slice step", nd::slice(nd::arange(10), 0, 1, 10, 3), {3}, DType::int32, {1, 4, 7}},
      {"slice clamps", nd::slice(nd::arange(4), 0, -10, 10), {4}, DType::int32, {0, 1, 2, 3}},
      {"slice empty", nd::slice(nd::arange(4), 0, 3, 1), {0}, DType::int32, {}},
      {"slice every axis",
       nd::slice(x, {0, 0, 0}, {2, 3, 2}, {1, 2, 2}),
       {2, 2, 1},
       DType::float32,
       {0, 4, 6, 10}},
      {"broadcastTo",
       nd::broadcastTo(nd::array<float>({1, 2}, {2, 1}), {2, 2, 3}),
       {2, 2, 3},
       DType::float32,
       {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2}},
      {"pad constant",
       nd::pad(m, {{0, 1}, {2, 0}}),
       {3, 5},
       DType::float32,
       {0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 0, 0, 0}},
      {"pad value", nd::pad(nd::arange(2), {{1, 1}}, Array(-1)), {4}, DType::int32, {-1, 0, 1, -1}},
      {"pad edge",
       nd::padEdge(m, {{1, 0}, {1, 2}}),
       {3, 6},
       DType::float32,
       {1, 1, 2, 3, 3, 3, 1, 1, 2, 3, 3, 3, 4, 4, 5, 6, 6, 6}},
      {"reverse", nd::reverse(m, 1), {2, 3}, DType::float32, {3, 2, 1, 6, 5, 4}},
      {"reflection from slice and reverse",
       nd::concatenate({nd::reverse(nd::slice(nd::arange(5), 0, 1, 3), 0), nd::arange(5),
                        nd::reverse(nd::slice(nd::arange(5), 0, 2, 4), 0)},
                       0),
       {9},
       DType::int32,
       {2, 1, 0, 1, 2, 3, 4, 3, 2}},
      {"slidingWindows",
       nd::slidingWindows(nd::arange(7), 3, 2),
       {3, 3},
       DType::int32,
       {0, 1, 2, 2, 3, 4, 4, 5, 6}},
  };
  for (const auto &row : rows) {
    testing_support::expectMatches(row);
  }
  // Views share storage; reshape of a strided view cannot.
  EXPECT_EQ(nd::transpose(x).storage(), x.storage());
  EXPECT_EQ(nd::slice(x, 0, 1, 2).storage(), x.storage());
  EXPECT_EQ(nd::reshape(x, {12}).storage(), x.storage());
  // Row order of the transposed view visits m's storage at 0, 3, 1, 4, 2, 5. The steps alternate
  // between +3 and −2, which no single stride describes, so a one-axis result needs storage of its
  // own.
  EXPECT_NE(nd::reshape(nd::transpose(m), {6}).storage(), m.storage());
}

TEST(Structural, TransposedCopiesMatchIndexing) {
  // Extents that are not multiples of the copy's tile, with a leading batch axis, converting.
  const Array x = nd::reshape(nd::arange(3 * 37 * 50, DType::int32), {3, 37, 50});
  // The result has shape [3, 50, 37], and the change of type means the elements are converted as
  // well as moved.
  const auto values =
      nd::astype(nd::transpose(x, {0, 2, 1}), DType::int64).toVector<std::int64_t>();
  // Here the axes are [50, 37, 3], and reversing the middle one makes position c hold what was at
  // 36 − c.
  const auto reversed = nd::reverse(nd::transpose(x, {2, 1, 0}), 1).toVector<std::int32_t>();
  for (std::int64_t b = 0; b < 3; ++b) {
    for (std::int64_t t = 0; t < 50; ++t) {
      for (std::int64_t c = 0; c < 37; ++c) {
        // For b = 1, t = 2, c = 3 the copy is read at (50 + 2) · 37 + 3 = 1927 and must hold (37 +
        // 3) · 50 + 2 = 2002.
        ASSERT_EQ(values[static_cast<std::size_t>((b * 50 + t) * 37 + c)], (b * 37 + c) * 50 + t);
        // The very first element comes from c = 36, so it must be 36 · 50 = 1800.
        ASSERT_EQ(reversed[static_cast<std::size_t>((t * 37 + c) * 3 + b)],
                  (b * 37 + (36 - c)) * 50 + t);
      }
    }
  }
}

TEST(Structural, RefusesBadArguments) {
  const Array m = nd::zeros({2, 3});
  expectError([&] { nd::reshape(m, {4}); }, "reshape: cannot reshape [2, 3] to [4]");
  // Six elements do not divide by 4, so the −1 has no whole value; two −1 in the next case would
  // leave the extents ambiguous.
  expectError([&] { nd::reshape(m, {4, -1}); }, "reshape: cannot reshape [2, 3] to [4, -1]");
  expectError([&] { nd::reshape(m, {-1, -1}); }, "reshape: bad target [-1, -1]");
  // The number of axes is right here but 0 appears twice; the next case has too few axes.
  expectError(
      [&] {
        nd::transpose(m, {0, 0});
      },
      "transpose: axes [0, 0] are not a permutation of 2 axes");
  expectError([&] { nd::transpose(m, {0}); },
              "transpose: axes [0] are not a permutation of 2 axes");
  expectError([&] { nd::squeeze(m, 1); }, "squeeze: axis 1 has extent 3, not 1");
  // The range is that of the result, which has one axis more than m: 0 to 2 are valid, and the
  // message speaks of 3 dimensions.
  expectError([&] { nd::expandDims(m, 3); }, "expandDims: axis 3 out of range for 3 dimensions");
  // Only the joined axis may differ, and here axis 0 has 2 against 3. The next case differs in the
  // number of axes.
  expectError(
      [&] {
        nd::concatenate({m, nd::zeros({3, 3})}, 1);
      },
      "concatenate: shapes [2, 3] and [3, 3] differ outside axis 1");
  expectError(
      [&] {
        nd::concatenate({m, nd::zeros({2})}, 0);
      },
      "concatenate: shapes [2, 3] and [2] differ outside axis 0");
  expectError([] { nd::concatenate({}, 0); }, "concatenate: no arrays");
  // Both arrays have six elements; stacking still needs equal shapes.
  expectError([&] { nd::stack({m, nd::zeros({3, 2})}); }, "stack: shapes [2, 3] and [3, 2] differ");
  expectError([&] { nd::split(m, 2, 1); },
              "split: axis of size 3 does not split into 2 equal parts");
  expectError([&] { nd::slice(m, 0, 0, 1, 0); }, "slice: step must be positive");
  expectError([&] { nd::slice(m, 2, 0, 1); }, "slice: axis 2 out of range for 2 dimensions");
  // A target with fewer axes than the source is refused, although its last extent matches.
  expectError([&] { nd::broadcastTo(m, {3}); }, "broadcastTo: cannot broadcast [2, 3] to [3]");
  // Only an extent of 1 can be stretched, so 3 does not become 4.
  expectError(
      [&] {
        nd::broadcastTo(m, {2, 4});
      },
      "broadcastTo: cannot broadcast [2, 3] to [2, 4]");
  // One pair of widths is needed for each axis.
  expectError([&] { nd::pad(m, {{1, 1}}); }, "pad: 1 widths for 2 dimensions");
  expectError([&] { nd::pad(m, {{1, 1}, {-1, 0}}); }, "pad: negative width");
  // Edge padding repeats an existing entry, and an axis of extent 0 has none to repeat.
  expectError(
      [] {
        nd::padEdge(nd::zeros({2, 0}), {{0, 0}, {1, 0}});
      },
      "padEdge: cannot pad the empty axis 1");
  // With less than one full window, the call is refused instead of giving an empty result.
  expectError([] { nd::slidingWindows(nd::zeros({500}), 1024, 256); },
              "slidingWindows: window of 1024 longer than the axis of 500");
}

} // namespace
