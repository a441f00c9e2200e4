/*
 * Checks the elementwise operations: arithmetic, float maths, comparisons, logic and where. Each
 * test builds a table whose rows hold a name, a computed array and its expected shape, dtype and
 * values, and hands the rows to expectMatches. The operations run while the table is being built,
 * so an exception there ends the test before a row is checked. Shape errors are checked apart, by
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

// Expected values are doubles whatever the result's dtype, since a double holds every int32 and
// float32 value exactly. The float NaN is for building inputs.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
const float fnan = std::numeric_limits<float>::quiet_NaN();

// The rows fix the promotion rules along with the values: int32 with uint32 widens to int64, bool
// adds as int32, and dividing integers gives float32, so 7 / 2 is 3.5. Integer results wrap at
// their own width: 200 * 2 = 400 in uint8 leaves 400 - 256 = 144.
TEST(Elementwise, ArithmeticBroadcastsAndPromotes) {
  const Array column = nd::array<float>({1, 2}, {2, 1});
  const Array row = nd::array<float>({10, 20, 30});
  const Array ints = nd::array<std::int32_t>({7, -3});
  const Array bf16 = nd::astype(nd::array<float>({1.5f, 2.0f}), DType::bfloat16);
  const Array matrix = nd::array<float>({1, 2, 3, 4, 5, 6}, {2, 3});
  // NaN must come through maximum and clip, on whichever side of maximum it stands. The transposed
  // and reversed rows check that elements are read in logical order: reversing 10, 20, 30 and
  // adding the original gives 40 three times.
  const Expected rows[] = {
      {"column + row", column + row, {2, 3}, DType::float32, {11, 21, 31, 12, 22, 32}},
      {"scalar", nd::add(row, 1.0f), {3}, DType::float32, {11, 21, 31}},
      {"int + int scalar", ints + Array(1), {2}, DType::int32, {8, -2}},
      {"int + float", ints + Array(0.5f), {2}, DType::float32, {7.5, -2.5}},
      {"int32 + uint32", ints + nd::array<std::uint32_t>({1, 2}), {2}, DType::int64, {8, -1}},
      {"int32 wraps",
       nd::array<std::int32_t>({2147483647}) + Array(1),
       {1},
       DType::int32,
       {-2147483648.0}},
      {"uint8 wraps",
       nd::multiply(nd::array<std::uint8_t>({200}), nd::array<std::uint8_t>({2})),
       {1},
       DType::uint8,
       {144}},
      {"bool counts as int32",
       nd::add(nd::array<bool>({true, false}), nd::array<bool>({true, true})),
       {2},
       DType::int32,
       {2, 1}},
      {"bf16 * bf16 in float32", bf16 * bf16, {2}, DType::float32, {2.25, 4}},
      {"subtract", row - column, {2, 3}, DType::float32, {9, 19, 29, 8, 18, 28}},
      {"int divide is true division", ints / Array(2), {2}, DType::float32, {3.5, -1.5}},
      {"divide by zero",
       nd::divide(nd::array<float>({1, -1, 0}), 0.0f),
       {3},
       DType::float32,
       {inf, -inf, nan}},
      {"power",
       nd::power(nd::array<float>({2, -2, 9}), nd::array<float>({3, 3, 0.5f})),
       {3},
       DType::float32,
       {8, -8, 3}},
      {"maximum",
       nd::maximum(nd::array<float>({1, fnan, 5}), nd::array<float>({3, 0, fnan})),
       {3},
       DType::float32,
       {3, nan, nan}},
      {"minimum", nd::minimum(ints, Array(0)), {2}, DType::int32, {0, -3}},
      {"clip",
       nd::clip(nd::array<float>({-5, 0.5f, 9, fnan}), 0.0f, 1.0f),
       {4},
       DType::float32,
       {0, 0.5, 1, nan}},
      {"clip to float max",
       nd::clip(nd::array<float>({0, 3}), 1e-5f, std::numeric_limits<float>::max()),
       {2},
       DType::float32,
       {static_cast<double>(1e-5f), 3}},
      {"negative", -ints, {2}, DType::int32, {-7, 3}},
      {"abs", nd::abs(nd::array<float>({-1.5f, 2})), {2}, DType::float32, {1.5, 2}},
      {"abs int", nd::abs(ints), {2}, DType::int32, {7, 3}},
      {"square", nd::square(ints), {2}, DType::int32, {49, 9}},
      {"reciprocal of int",
       nd::reciprocal(nd::array<std::int32_t>({4, 0})),
       {2},
       DType::float32,
       {0.25, inf}},
      {"strided input",
       nd::transpose(matrix) * Array(2.0f),
       {3, 2},
       DType::float32,
       {2, 8, 4, 10, 6, 12}},
      {"reversed input", nd::reverse(row, 0) + row, {3}, DType::float32, {40, 40, 40}},
  };
  // Inside this loop row is a table entry and hides the array of the same name above.
  for (const auto &row : rows) {
    testing_support::expectMatches(row);
  }
  // Shapes are matched from the last axis, where 3 meets 4 and neither is 1.
  expectError([&] { nd::add(matrix, nd::zeros({4})); },
              "add: shapes [2, 3] and [4] do not broadcast");
  expectError(
      [&] {
        // The condition of shape [3] fits the matrix, so the message names the other two operands,
        // whose first axes are 2 and 3.
        nd::where(nd::zeros({3}), matrix, nd::zeros({3, 1}));
      },
      "where: shapes [2, 3] and [3, 1] do not broadcast");
}

TEST(Elementwise, MathInFloat32) {
  // The inputs include the edges of the domains: log and sqrt give NaN for -1, and log gives
  // negative infinity for 0. All four values are exact in bfloat16 too, so the last row can expect
  // the same results as the first.
  const Array x = nd::array<float>({-1, 0, 0.5f, 2});
  // Near 7.389 neighbouring float32 values lie about 4.8e-7 apart, so this leaves room for only a
  // couple of rounding steps at the largest result.
  const double tolerance = 1e-6;
  // The sigmoid inputs of -200 and 200 must settle at 0 and 1. In float32 exp(200) overflows to
  // infinity, so a plain exp(x) / (1 + exp(x)) would give NaN there.
  const Expected rows[] = {
      {"exp", nd::exp(x), {4}, DType::float32, {0.36787944, 1, 1.64872127, 7.3890561}, tolerance},
      {"log", nd::log(x), {4}, DType::float32, {nan, -inf, -0.69314718, 0.69314718}, tolerance},
      {"sqrt", nd::sqrt(x), {4}, DType::float32, {nan, 0, 0.70710678, 1.41421356}, tolerance},
      {"sin", nd::sin(x), {4}, DType::float32, {-0.84147098, 0, 0.47942554, 0.90929743}, tolerance},
      {"cos", nd::cos(x), {4}, DType::float32, {0.54030231, 1, 0.87758256, -0.41614684}, tolerance},
      {"tanh",
       nd::tanh(x),
       {4},
       DType::float32,
       {-0.76159416, 0, 0.46211716, 0.96402758},
       tolerance},
      {"erf", nd::erf(x), {4}, DType::float32, {-0.84270079, 0, 0.52049988, 0.99532227}, tolerance},
      {"sigmoid",
       nd::sigmoid(nd::array<float>({-1, 0, 2, -200, 200})),
       {5},
       DType::float32,
       {0.26894142, 0.5, 0.88079708, 0, 1},
       tolerance},
      {"exp of int", nd::exp(nd::array<std::int64_t>({0})), {1}, DType::float32, {1}},
      {"exp of bf16",
       nd::exp(nd::astype(x, DType::bfloat16)),
       {4},
       DType::float32,
       {0.36787944, 1, 1.64872127, 7.3890561},
       tolerance},
  };
  for (const auto &row : rows) {
    testing_support::expectMatches(row);
  }
}

TEST(Elementwise, ComparisonsLogicAndWhere) {
  // A comparison with NaN is false except for notEqual, which is why the last expected value is 1
  // in that row and 0 in the other rows that use x.
  const Array x = nd::array<float>({1, 2, 3, fnan});
  const Array ids = nd::array<std::int32_t>({0, 5, -1});
  // Bool results are listed as 0 and 1. The uint32 row guards against comparing in 32 signed bits,
  // where 4000000000 would turn negative and count as less than 0. The logical operations take any
  // nonzero number as true, so -1 negates to 0. Unlike add, where keeps bool when both choices are
  // bool.
  const Expected rows[] = {
      {"equal int with float", nd::equal(ids, Array(5.0f)), {3}, DType::bool_, {0, 1, 0}},
      {"notEqual", nd::notEqual(x, Array(2.0f)), {4}, DType::bool_, {1, 0, 1, 1}},
      {"less", nd::less(x, Array(2.0f)), {4}, DType::bool_, {1, 0, 0, 0}},
      {"lessEqual", nd::lessEqual(x, Array(2.0f)), {4}, DType::bool_, {1, 1, 0, 0}},
      {"greater", nd::greater(ids, Array(0)), {3}, DType::bool_, {0, 1, 0}},
      {"greaterEqual", nd::greaterEqual(ids, Array(0)), {3}, DType::bool_, {1, 1, 0}},
      {"uint32 against int32 is exact",
       nd::less(nd::array<std::uint32_t>({4000000000u}), Array(0)),
       {1},
       DType::bool_,
       {0}},
      {"and",
       nd::logicalAnd(nd::array<bool>({true, true, false}), nd::array<float>({2, 0, 1})),
       {3},
       DType::bool_,
       {1, 0, 0}},
      {"or",
       nd::logicalOr(nd::array<bool>({true, false, false}), nd::array<std::int32_t>({0, 0, 3})),
       {3},
       DType::bool_,
       {1, 0, 1}},
      {"not", nd::logicalNot(ids), {3}, DType::bool_, {1, 0, 0}},
      {"where broadcasts",
       nd::where(nd::array<bool>({true, false}, {2, 1}), nd::arange(3, DType::float32),
                 Array(-std::numeric_limits<float>::infinity())),
       {2, 3},
       DType::float32,
       {0, 1, 2, -inf, -inf, -inf}},
      {"where keeps a shared dtype",
       nd::where(nd::array<bool>({true, false}), nd::array<bool>({false, false}),
                 nd::array<bool>({true, true})),
       {2},
       DType::bool_,
       {0, 1}},
      {"where promotes",
       nd::where(nd::array<bool>({true, false}), nd::slice(ids, 0, 0, 2), Array(0.5f)),
       {2},
       DType::float32,
       {0, 0.5}},
  };
  for (const auto &row : rows) {
    testing_support::expectMatches(row);
  }
}

} // namespace
