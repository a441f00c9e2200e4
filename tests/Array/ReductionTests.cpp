/*
 * Compares reductions, index searches and softmax on small arrays with results that can be worked
 * out by hand. Cases are mostly rows of a table holding a label, the computed array, and the
 * expected shape, element type and values, with a tolerance where rounding matters; a shared
 * helper checks each row. The operations run while the table is being built, so an unexpected
 * exception ends the test before any row is compared. Refusals are checked separately by their
 * message.
 */
#include "Array/Ops.h"
#include "OpsTestSupport.h"

#include <limits>

namespace {

using nd::Array;
using nd::DType;
using testing_support::Expected;
using testing_support::expectError;

// The double NaN stands in lists of expected values, while the float constants below are elements
// of float32 inputs.
const double nan = std::numeric_limits<double>::quiet_NaN();
const float fnan = std::numeric_limits<float>::quiet_NaN();
const float finf = std::numeric_limits<float>::infinity();

TEST(Reduction, ReducesAlongAxes) {
  // [2, 3, 2] holding 0 ... 11.
  const Array x = nd::reshape(nd::arange(12, DType::float32), {2, 3, 2});
  const Array m = nd::array<float>({1, 2, 3, 4, 5, 9}, {2, 3});
  // Element [i, j, k] of x is 6i + 2j + k, so the first entry of the middle sum is 0 + 2 + 4 = 6.
  // Sums of bool and int32 widen to int64: three times 2147483647 is 6442450941, beyond 32 bits.
  // Variance divides by the count, not the count less one: 1, 2, 3 gives 2 / 3. An empty axis list
  // reduces nothing and keeps the shape.
  const Expected rows[] = {
      {"sum all", nd::sum(x), {}, DType::float32, {66}},
      {"sum all keepdims", nd::sum(x, true), {1, 1, 1}, DType::float32, {66}},
      {"sum last", nd::sum(x, -1), {2, 3}, DType::float32, {1, 5, 9, 13, 17, 21}},
      {"sum middle", nd::sum(x, 1), {2, 2}, DType::float32, {6, 9, 24, 27}},
      {"sum middle keepdims", nd::sum(x, 1, true), {2, 1, 2}, DType::float32, {6, 9, 24, 27}},
      {"sum first", nd::sum(x, 0), {3, 2}, DType::float32, {6, 8, 10, 12, 14, 16}},
      {"sum axes 0 and 2", nd::sum(x, {0, 2}), {3}, DType::float32, {14, 22, 30}},
      {"sum axes 0 and 1", nd::sum(x, {1, 0}), {2}, DType::float32, {30, 36}},
      {"sum no axes", nd::sum(m, std::vector<int>{}), {2, 3}, DType::float32, {1, 2, 3, 4, 5, 9}},
      {"sum of a view", nd::sum(nd::transpose(m), 1), {3}, DType::float32, {5, 7, 12}},
      {"sum of empty", nd::sum(nd::zeros({0, 3}), 0), {3}, DType::float32, {0, 0, 0}},
      {"count of bool",
       nd::sum(nd::greater(nd::array<std::int32_t>({0, 3, 0, 7}), Array(0))),
       {},
       DType::int64,
       {2}},
      {"sum of int32 does not overflow",
       nd::sum(nd::full({3}, 2147483647)),
       {},
       DType::int64,
       {6442450941.0}},
      {"mean last", nd::mean(m, -1), {2}, DType::float32, {2, 6}},
      {"mean over time keepdims", nd::mean(x, 1, true), {2, 1, 2}, DType::float32, {2, 3, 8, 9}},
      {"mean of ints", nd::mean(nd::array<std::int32_t>({1, 2})), {}, DType::float32, {1.5}},
      {"variance", nd::variance(m, -1), {2}, DType::float32, {2.0 / 3.0, 14.0 / 3.0}, 1e-6},
      {"variance all",
       nd::variance(nd::array<float>({2, 4, 4, 4, 5, 5, 7, 9})),
       {},
       DType::float32,
       {4}},
      {"max axes 0 and 1", nd::max(x, {0, 1}), {2}, DType::float32, {10, 11}},
      {"max propagates NaN", nd::max(nd::array<float>({1, fnan, 3})), {}, DType::float32, {nan}},
      {"max of ints", nd::max(nd::array<std::int32_t>({-5, -2, -9})), {}, DType::int32, {-2}},
      {"min", nd::min(m, 0), {3}, DType::float32, {1, 2, 3}},
      {"min of bf16 is float32", nd::min(nd::astype(m, DType::bfloat16)), {}, DType::float32, {1}},
  };
  for (const auto &row : rows) {
    testing_support::expectMatches(row);
  }
  // Unlike a sum, which is 0 over an empty axis, a maximum has no value to return there.
  expectError([] { nd::max(nd::zeros({2, 0}), 1); }, "max: cannot reduce an empty axis");
  // Negative axes count from the end, so -1 is axis 1 here. Duplicates have to be looked for after
  // that conversion.
  expectError([&] { nd::sum(m, {1, -1}); }, "sum: an axis is given twice");
  expectError([&] { nd::mean(m, 2); }, "mean: axis 2 out of range for 2 dimensions");
}

TEST(Reduction, ArgExtremesTakeTheLowestIndexOnTies) {
  // NaN does not propagate here as it does in max: argmax ranks it as -inf and argmin as +inf, so
  // it wins just when nothing ranks better and it comes first. With no axis given, the index
  // counts through the flattened array: in {4, 2, 9, 2} the minimum is at 1, the earlier of two
  // equal entries, and the maximum at 2.
  const Expected rows[] = {
      {"argmax ties", nd::argmax(nd::array<float>({1, 3, 3, 0}), 0), {}, DType::uint32, {1}},
      {"argmin ties", nd::argmin(nd::array<float>({2, 0, 5, 0}), 0), {}, DType::uint32, {1}},
      {"argmax NaN is -inf",
       nd::argmax(nd::array<float>({fnan, -1, fnan}), 0),
       {},
       DType::uint32,
       {1}},
      {"argmax NaN ties -inf",
       nd::argmax(nd::array<float>({fnan, -finf}), 0),
       {},
       DType::uint32,
       {0}},
      {"argmax all NaN", nd::argmax(nd::array<float>({fnan, fnan}), 0), {}, DType::uint32, {0}},
      {"argmin NaN is +inf", nd::argmin(nd::array<float>({fnan, 4, 2}), 0), {}, DType::uint32, {2}},
      {"argmax per row",
       nd::argmax(nd::array<float>({1, 5, 2, 7, 7, 0}, {2, 3}), -1),
       {2},
       DType::uint32,
       {1, 0}},
      {"argmax axis 0 keepdims",
       nd::argmax(nd::array<float>({1, 5, 2, 7, 7, 0}, {2, 3}), 0, true),
       {1, 3},
       DType::uint32,
       {1, 1, 0}},
      {"argmin flattened",
       nd::argmin(nd::array<std::int32_t>({4, 2, 9, 2}, {2, 2})),
       {},
       DType::uint32,
       {1}},
      {"argmax flattened keepdims",
       nd::argmax(nd::array<std::int32_t>({4, 2, 9, 2}, {2, 2}), true),
       {1, 1},
       DType::uint32,
       {2}},
  };
  for (const auto &row : rows) {
    testing_support::expectMatches(row);
  }
  // An empty axis has no valid index, so an error is required and not a default of 0.
  expectError([] { nd::argmax(nd::zeros({0}), 0); }, "argmax: cannot reduce an empty axis");
}

TEST(Reduction, Softmax) {
  // The -inf must get probability exactly 0 without turning its neighbours into NaN, which leaves
  // 0.5 for each of the two zeros beside it.
  const Array x = nd::array<float>({1, 2, 3, 0, 0, -finf}, {2, 3});
  // Called without an axis, so this also fixes the last axis as the default.
  testing_support::expectMatches({"softmax last axis",
                                  nd::softmax(x),
                                  {2, 3},
                                  DType::float32,
                                  {0.09003057, 0.24472847, 0.66524096, 0.5, 0.5, 0},
                                  1e-6});
  // Each column is normalised by itself. Column 0 holds 1 and 0, giving e / (e + 1) = 0.731 and
  // 0.269; in column 2 the partner of 3 is -inf, so 3 takes the whole weight.
  testing_support::expectMatches({"softmax axis 0",
                                  nd::softmax(x, 0),
                                  {2, 3},
                                  DType::float32,
                                  {0.73105858, 0.88079708, 1, 0.26894142, 0.11920292, 0},
                                  1e-6});
}

} // namespace
