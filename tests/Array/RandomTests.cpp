/*
 * Tests random drawing from the block function up to categorical sampling. Fixed counter and key
 * pairs pin the generator itself; the tests above it check that draws depend on the seed and the
 * position in the stream, not on thread count, batching or other streams. Two further tests
 * compare draw counts with the expected distribution. The process-wide generator is shared state
 * that each draw moves on, so a test whose expectations rest on particular draws seeds it first.
 */
#include "Array/Detail/Philox.h"
#include "Array/Ops.h"
#include "Array/Random.h"
#include "Array/ThreadPool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using nd::Array;

constexpr float infinity = std::numeric_limits<float>::infinity();

// The published known-answer vectors of Philox4x32-10.
TEST(Random, PhiloxMatchesItsKnownAnswers) {
  const struct {
    nd::detail::PhiloxCounter counter;
    nd::detail::PhiloxKey key;
    nd::detail::PhiloxCounter expected;
  } cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       {0xffffffff, 0xffffffff},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(nd::detail::philox4x32(c.counter, c.key), c.expected);
  }
}

// Uses its own standard generator, so building logits does not move the process-wide nd::random
// state that the tests seed.
Array randomLogits(std::int64_t rows, std::int64_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> distribution(0.0f, 2.0f);
  std::vector<float> values(static_cast<std::size_t>(rows * count));
  for (float &value : values) {
    value = distribution(generator);
  }
  return nd::array(values, {rows, count});
}

// Returns one index per row and advances the process-wide generator, so two calls in a row give
// different draws unless it is seeded again between them.
std::vector<std::int32_t> draw(const Array &logits) {
  return nd::random::categorical(logits).toVector<std::int32_t>();
}

TEST(Random, SameSeedGivesTheSameDrawsWithAnyThreadCount) {
  // The thread count is process-wide and is put back on the last line. The checks between are
  // EXPECT, not ASSERT, so a failure does not return early and leave later tests running with 8
  // threads.
  const int saved = nd::threadCount();
  const Array logits = randomLogits(4096, 64, 1);
  nd::setThreadCount(1);
  nd::random::seed(42);
  const std::vector<std::int32_t> first = draw(logits);
  // Drawn without seeding again, so it records the second stretch of the stream. The run with 8
  // threads must reproduce both stretches in the same order.
  const std::vector<std::int32_t> next = draw(logits);
  nd::setThreadCount(8);
  nd::random::seed(42);
  EXPECT_EQ(draw(logits), first);
  EXPECT_EQ(draw(logits), next);
  // Guards against a generator that never advances, which would satisfy the two equalities above.
  EXPECT_NE(first, next);
  nd::random::seed(43);
  EXPECT_NE(draw(logits), first);
  nd::setThreadCount(saved);
}

TEST(Random, OneCallOverManyRowsDrawsWhatOneCallPerRowWould) {
  const Array logits = randomLogits(5, 300, 2);
  nd::random::seed(7);
  const std::vector<std::int32_t> together = draw(logits);
  // Goes back to the start of the stream. The five single-row calls must then use up exactly what
  // the one call over five rows did, or the later rows would differ.
  nd::random::seed(7);
  const std::vector<float> values = logits.toVector<float>();
  for (std::size_t row = 0; row < 5; ++row) {
    const std::vector<float> one(values.begin() + static_cast<std::ptrdiff_t>(row * 300),
                                 values.begin() + static_cast<std::ptrdiff_t>(row * 300 + 300));
    const Array single = nd::random::categorical(nd::array(one, {300}));
    // One-dimensional logits lose their sole axis, so the result is a scalar with an empty shape.
    EXPECT_EQ(single.shape(), nd::Shape{});
    EXPECT_EQ(single.item<std::int32_t>(), together[row]) << row;
  }
}

// Streams drawn in turns each draw what the process-wide generator draws alone from their seed.
TEST(Random, InterleavedStreamsDrawAsTheGeneratorAloneFromTheirSeeds) {
  const Array logits = randomLogits(3, 200, 5);
  std::vector<std::vector<std::int32_t>> alone;
  for (const std::uint64_t seed : {11u, 12u}) {
    nd::random::seed(seed);
    // Two consecutive draws per seed are joined into one list of 6 indices, the same order in
    // which the rounds below append to each stream's list.
    std::vector<std::int32_t> draws = draw(logits);
    const std::vector<std::int32_t> more = draw(logits);
    draws.insert(draws.end(), more.begin(), more.end());
    alone.push_back(draws);
  }
  nd::random::Stream first(11);
  nd::random::Stream second(12);
  std::vector<std::vector<std::int32_t>> together(2);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t s = 0; s < 2; ++s) {
      // The calls run first, second, first, second. If the streams shared a position, the second
      // round would no longer match the draws made alone.
      const Array drawn = nd::random::categorical(logits, s == 0 ? first : second);
      const std::vector<std::int32_t> values = drawn.toVector<std::int32_t>();
      together[s].insert(together[s].end(), values.begin(), values.end());
    }
  }
  EXPECT_EQ(together, alone);
}

// Draw frequencies follow softmax(logits); -inf and NaN entries are never drawn.
TEST(Random, CategoricalFollowsTheSoftmaxAndNeverDrawsMinusInfinity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> row = {std::log(0.1f), -infinity,      std::log(0.2f), nan,
                                  std::log(0.3f), std::log(0.4f), -infinity};
  // These sum to 1, so the softmax of their logarithms gives them back unchanged. The zeros mark
  // the -inf and NaN entries.
  const double probabilities[] = {0.1, 0, 0.2, 0, 0.3, 0.4, 0};
  constexpr std::int64_t rows = 40000;
  std::vector<float> values;
  for (std::int64_t i = 0; i < rows; ++i) {
    values.insert(values.end(), row.begin(), row.end());
  }
  const Array logits = nd::array(values, {rows, 7});
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    nd::random::seed(seed);
    std::vector<double> counts(7, 0.0);
    for (const std::int32_t index : draw(logits)) {
      counts[static_cast<std::size_t>(index)] += 1;
    }
    double chiSquare = 0;
    for (std::size_t j = 0; j < 7; ++j) {
      // Handled apart because the expected count is 0, which would divide by zero in the
      // statistic; here a single draw is already a failure.
      if (probabilities[j] == 0) {
        EXPECT_EQ(counts[j], 0) << "entry " << j;
      } else {
        const double expected = probabilities[j] * rows;
        // Squared deviation relative to the expected count. Entry 0 expects 4000 draws, so 4100
        // would add 100 * 100 / 4000 = 2.5.
        chiSquare += (counts[j] - expected) * (counts[j] - expected) / expected;
      }
    }
    // 3 degrees of freedom: exceeded with probability 0.001.
    EXPECT_LT(chiSquare, 16.27) << "seed " << seed;
  }
}

TEST(Random, InfiniteLogitsAreDrawnUniformlyAmongThemselves) {
  std::vector<float> values;
  for (int i = 0; i < 2000; ++i) {
    // A direct softmax would meet infinity minus infinity here. The two infinite entries must
    // share all the draws, and 80 must not win however large it is among finite logits.
    values.insert(values.end(), {0.0f, infinity, 80.0f, infinity});
  }
  nd::random::seed(5);
  std::vector<int> counts(4, 0);
  for (const std::int32_t index : draw(nd::array(values, {2000, 4}))) {
    ++counts[static_cast<std::size_t>(index)];
  }
  EXPECT_EQ(counts[0] + counts[2], 0);
  // Each infinite entry expects 1000 of 2000 draws with a standard deviation of about 22, so the
  // limit of 900 lies more than four deviations below.
  EXPECT_GT(counts[1], 900);
  EXPECT_GT(counts[3], 900);
}

TEST(Random, CategoricalShapesAndRefusals) {
  nd::random::seed(1);
  const Array drawn =
      nd::random::categorical(nd::astype(randomLogits(6, 5, 3), nd::DType::bfloat16));
  EXPECT_EQ(drawn.dtype(), nd::DType::int32);
  EXPECT_EQ(drawn.shape(), nd::Shape{6});
  // No rows is valid and gives no draws, whereas an empty last axis, refused below, leaves a row
  // with nothing to choose from.
  EXPECT_EQ(nd::random::categorical(nd::zeros({0, 5})).shape(), nd::Shape{0});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In the first case row 0 is usable, so the message must name row 1, the row that actually
  // fails.
  const struct {
    Array logits;
    std::string message;
  } cases[] = {
      {nd::array({0.0f, 1.0f, -infinity, -infinity}, {2, 2}),
       "categorical: every logit of row 1 is -inf or NaN"},
      {nd::array({nan, -infinity}, {1, 2}), "categorical: every logit of row 0 is -inf or NaN"},
      {nd::zeros({3, 0}), "categorical: the last axis of [3, 0] is empty"},
      {Array(1.0f), "categorical: logits must be floating with at least one axis, not float32 []"},
      {nd::array({1, 2}),
       "categorical: logits must be floating with at least one axis, not int32 [2]"},
  };
  for (const auto &c : cases) {
    try {
      nd::random::categorical(c.logits);
      // Without this, a call that wrongly succeeds would skip the catch block and the case would
      // pass unnoticed.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const nd::ArrayError &error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

} // namespace
