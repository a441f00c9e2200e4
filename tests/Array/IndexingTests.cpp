/*
 * Checks gathering, scattering, sorting, partitioning and cumulative sums on small arrays against
 * literal results. Accepted calls sit in tables that pair each result with its shape, dtype and
 * values, and a loop hands the rows to expectMatches. The calls run while a table is being built,
 * so an exception from one ends the test before any row is compared. Refused calls are wrapped in
 * lambdas and go to expectError with the message they must give. Partitioning is checked by its
 * ordering property instead, since equal values leave more than one valid answer.
 */
#include "Array/Ops.h"
#include "OpsTestSupport.h"

#include <limits>

namespace {

using nd::Array;
using nd::DType;
using testing_support::Expected;
using testing_support::expectError;

const double inf = std::numeric_limits<double>::infinity();
const float fnan = std::numeric_limits<float>::quiet_NaN();

TEST(Indexing, GathersAndScatters) {
  // Row i holds 2i and 2i + 1, so rows {4, 0, 4} give 8, 9, 0, 1, 8, 9. A scalar index removes the
  // axis, which is why Array(3) gives shape {2}.
  const Array table = nd::reshape(nd::arange(10, DType::float32), {5, 2});
  // The rows are {0.5, 2, 1} and {3, 1, 0}. Indices of shape {1, 2} serve both rows: {0, 2} picks
  // 0.5, 1 and then 3, 0.
  const Array logits = nd::array<float>({0.5f, 2, 1, 3, 1, 0}, {2, 3});
  const float minusInf = -std::numeric_limits<float>::infinity();
  // In the inverse permutation, indices {2, 0, 3, 1} receive the values 0 to 3: slot 2 gets 0,
  // slot 0 gets 1, slot 3 gets 2 and slot 1 gets 3, hence {1, 3, 0, 2}. On axis 0 each index names
  // a row for its own column, so {2, 0} writes to (2, 0) and (0, 1).
  const Expected rows[] = {
      {"take rows int32",
       nd::take(table, nd::array<std::int32_t>({4, 0, 4}), 0),
       {3, 2},
       DType::float32,
       {8, 9, 0, 1, 8, 9}},
      {"take rows uint32 in 2-D",
       nd::take(table, nd::array<std::uint32_t>({1, 2}, {1, 2}), 0),
       {1, 2, 2},
       DType::float32,
       {2, 3, 4, 5}},
      {"take int64 on axis 1",
       nd::take(table, nd::array<std::int64_t>({1}), 1),
       {5, 1},
       DType::float32,
       {1, 3, 5, 7, 9}},
      {"take bf16 rows",
       nd::take(nd::astype(table, DType::bfloat16), Array(3), 0),
       {2},
       DType::bfloat16,
       {6, 7}},
      {"take from a transposed view",
       nd::take(nd::transpose(table), nd::array<std::int32_t>({1}), 0),
       {1, 5},
       DType::float32,
       {1, 3, 5, 7, 9}},
      {"takeAlongAxis",
       nd::takeAlongAxis(logits, nd::array<std::int32_t>({2, 0, 1, 1}, {2, 2}), 1),
       {2, 2},
       DType::float32,
       {1, 0.5, 1, 1}},
      {"takeAlongAxis broadcast indices",
       nd::takeAlongAxis(logits, nd::array<std::int32_t>({0, 2}, {1, 2}), 1),
       {2, 2},
       DType::float32,
       {0.5, 1, 3, 0}},
      {"put -inf at suppressed ids",
       nd::putAlongAxis(logits, nd::array<std::int32_t>({0, 2}, {1, 2}), Array(minusInf), 1),
       {2, 3},
       DType::float32,
       {-inf, 2, -inf, -inf, 1, -inf}},
      {"put repeated index: last wins",
       nd::putAlongAxis(nd::zeros({1, 3}), nd::array<std::int32_t>({1, 1, 1}, {1, 3}),
                        nd::array<float>({7, 8, 9}, {1, 3}), 1),
       {1, 3},
       DType::float32,
       {0, 9, 0}},
      {"put inverse permutation",
       nd::putAlongAxis(nd::zeros({1, 4}, DType::int32),
                        nd::array<std::uint32_t>({2, 0, 3, 1}, {1, 4}),
                        nd::reshape(nd::arange(4), {1, 4}), 1),
       {1, 4},
       DType::int32,
       {1, 3, 0, 2}},
      {"put on axis 0",
       nd::putAlongAxis(nd::zeros({3, 2}), nd::array<std::int32_t>({2, 0}, {1, 2}), Array(1.0f), 0),
       {3, 2},
       DType::float32,
       {0, 1, 0, 0, 1, 0}},
  };
  for (const auto &row : rows) {
    testing_support::expectMatches(row);
  }
}

TEST(Indexing, RefusesIndicesOutOfRange) {
  const Array table = nd::zeros({5, 2});
  expectError(
      [&] {
        nd::take(table, nd::array<std::int32_t>({1, 7}), 0);
      },
      "take: index 7 out of range for axis of size 5");
  // Negative indices do not count from the end here, unlike the kth of argpartition.
  expectError([&] { nd::take(table, nd::array<std::int32_t>({-1}), 0); },
              "take: index -1 out of range for axis of size 5");
  // This has the same 32 bits as an int32 of -1, so the message shows that the index was read as
  // unsigned.
  expectError([&] { nd::take(table, nd::array<std::uint32_t>({4294967295u}), 0); },
              "take: index 4294967295 out of range for axis of size 5");
  // The low 32 bits of 2^40 are zero: cut down to 32 bits, the index would pass as a valid 0.
  expectError([&] { nd::take(table, nd::array<std::int64_t>({1LL << 40}), 1); },
              "take: index 1099511627776 out of range for axis of size 2");
  // The value 1 would be in range, so the dtype alone causes the refusal.
  expectError([&] { nd::take(table, nd::array<float>({1}), 0); },
              "take: indices must be integers, not float32");
  expectError(
      [&] {
        // An axis of size 0 has no valid index, not even 0.
        nd::take(nd::zeros({0, 2}), Array(0), 0);
      },
      "take: index 0 out of range for axis of size 0");
  expectError(
      [&] {
        nd::takeAlongAxis(table, nd::array<std::int32_t>({2}, {1, 1}), 1);
      },
      "takeAlongAxis: index 2 out of range for axis of size 2");
  expectError([&] { nd::takeAlongAxis(table, nd::array<std::int32_t>({0}), 1); },
              "takeAlongAxis: indices have 1 dimensions, the array 2");
  expectError(
      [&] {
        nd::putAlongAxis(table, nd::array<std::int32_t>({5}, {1, 1}), Array(1.0f), 0);
      },
      "putAlongAxis: index 5 out of range for axis of size 5");
  expectError(
      [&] {
        // The indices are all 0 and in range. The refusal comes from the shape: off the chosen
        // axis, 3 neither equals 5 nor is a 1 that could broadcast.
        nd::putAlongAxis(table, nd::zeros({3, 1}, DType::int32), Array(1.0f), 1);
      },
      "putAlongAxis: indices [3, 1] do not fit the array [5, 2]");
  // An empty index list is fine.
  EXPECT_EQ(nd::take(table, nd::zeros({0}, DType::int32), 0).shape(), (nd::Shape{0, 2}));
}

TEST(Indexing, SortsPartitionsAndAccumulates) {
  // Sorted, this is -5 (at 5), the two 1s (at 1 and 3, in that order), 2 (at 4), 3 (at 0) and NaN
  // (at 2). The integer cumsum below ends at 2147483648, which int32 cannot hold, hence its int64
  // result.
  const Array x = nd::array<float>({3, 1, fnan, 1, 2, -5}, {1, 6});
  const Expected rows[] = {
      {"argsort stable, NaN last", nd::argsort(x), {1, 6}, DType::uint32, {5, 1, 3, 4, 0, 2}},
      {"argsort axis 0",
       nd::argsort(nd::array<std::int32_t>({3, 1, 2, 2}, {2, 2}), 0),
       {2, 2},
       DType::uint32,
       {1, 0, 0, 1}},
      {"argsort int64",
       nd::argsort(nd::array<std::int64_t>({1LL << 40, -(1LL << 40), 0})),
       {3},
       DType::uint32,
       {1, 2, 0}},
      {"cumsum last axis",
       nd::cumsum(nd::array<float>({1, 2, 3, 4}, {2, 2}), -1),
       {2, 2},
       DType::float32,
       {1, 3, 3, 7}},
      {"cumsum axis 0",
       nd::cumsum(nd::array<float>({1, 2, 3, 4}, {2, 2}), 0),
       {2, 2},
       DType::float32,
       {1, 2, 4, 6}},
      {"cumsum of ints",
       nd::cumsum(nd::array<std::int32_t>({2147483647, 1}), 0),
       {2},
       DType::int64,
       {2147483647, 2147483648.0}},
  };
  for (const auto &row : rows) {
    testing_support::expectMatches(row);
  }

  // argpartition: the kth element is in place, smaller ones before, larger ones after.
  const Array values = nd::array<float>({5, 1, 4, 1, 3, 9, 2, 6});
  for (std::int64_t kth : {0, 3, 7, -1}) {
    const auto order = nd::argpartition(values, kth).toVector<std::uint32_t>();
    const auto sorted = nd::argsort(values).toVector<std::uint32_t>();
    // A negative kth counts from the end of the 8 values: -1 becomes 7, the place of the largest.
    const std::size_t k = static_cast<std::size_t>(kth < 0 ? kth + 8 : kth);
    const auto v = values.toVector<float>();
    // Values are compared rather than indices, because the two 1s may come out in either order.
    EXPECT_EQ(v[order[k]], v[sorted[k]]) << kth;
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_TRUE(i < k ? v[order[i]] <= v[order[k]] : v[order[i]] >= v[order[k]]) << kth;
    }
  }
  expectError([&] { nd::argpartition(values, 8); },
              "argpartition: kth 8 out of range for axis of size 8");
}

} // namespace
