#include "Array/Detail/ReadAhead.h"
#include "Array/ThreadPool.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <vector>

namespace {

using nd::detail::ByteSpan;
using nd::detail::ProductSequence;
using nd::detail::ReadAhead;

std::vector<ByteSpan> shareOf(const ReadAhead &plan, int thread, int threads, std::int64_t budget) {
  std::array<ByteSpan, ReadAhead::maxParts> spans;
  const int count = nd::detail::readAheadShare(plan, thread, threads, budget, spans);
  return {spans.begin(), spans.begin() + count};
}

// Three matrices joined in one range, as a step's q, k and v projections: rows of 100, 50 and 50
// bytes, each with its scales of 4 bytes a row, listed scales first.
struct Joined {
  std::vector<std::byte> memory = std::vector<std::byte>(64 * 100 + 2 * 64 * 50 + 3 * 64 * 4);
  ReadAhead plan{192, 1};

  Joined() {
    std::byte *at = memory.data();
    const std::int64_t rowBytes[] = {100, 50, 50};
    for (int m = 0; m < 3; ++m) {
      plan.add({at, 64 * 4, 4, 64 * m});
      at += 64 * 4;
      plan.add({at, 64 * rowBytes[m], rowBytes[m], 64 * m});
      at += 64 * rowBytes[m];
    }
  }
};

// Together the threads read every byte once, each the rows of the range it takes first.
TEST(ReadAhead, ThreadsShareThePartsByTheirOwnRanges) {
  const Joined joined;
  for (const int threads : {1, 3, 8}) {
    std::vector<int> reads(joined.memory.size());
    for (int t = 0; t < threads; ++t) {
      const auto [begin, end] = nd::detail::ownRange(192, 1, threads, t);
      for (const ByteSpan &span : shareOf(joined.plan, t, threads, 1 << 20)) {
        for (std::int64_t b = 0; b < span.bytes; ++b) {
          ++reads[static_cast<std::size_t>(span.data + b - joined.memory.data())];
        }
      }
      EXPECT_LT(begin, end) << t << " of " << threads;
    }
    const std::vector<int> once(joined.memory.size(), 1);
    EXPECT_EQ(reads, once) << threads << " threads";
  }
}

TEST(ReadAhead, OwnRangesSplitTheRangeInThreadOrder) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{192, 1}, {1000, 7}, {9, 2}, {64, 1}};
  for (const auto &[count, grain] : cases) {
    std::int64_t expected = 0;
    for (int t = 0; t < 8; ++t) {
      const auto [begin, end] = nd::detail::ownRange(count, grain, 8, t);
      EXPECT_EQ(begin, expected) << count << "/" << grain << " thread " << t;
      EXPECT_LE(begin, end);
      expected = end;
    }
    EXPECT_EQ(expected, count) << count << "/" << grain;
  }
  // Work that stays on the calling thread is read ahead by no one.
  EXPECT_EQ(nd::detail::ownRange(5, 100, 8, 0), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST(ReadAhead, ShareStopsAtTheBudget) {
  const Joined joined;
  const std::vector<ByteSpan> share = shareOf(joined.plan, 0, 1, 0);
  EXPECT_TRUE(share.empty());
  std::int64_t total = 0;
  for (const ByteSpan &span : shareOf(joined.plan, 0, 3, 300)) {
    total += span.bytes;
  }
  EXPECT_EQ(total, 300);
}

TEST(ReadAhead, PartsBeyondTheLimitAreDropped) {
  std::vector<std::byte> memory(64);
  ReadAhead plan{8, 1};
  for (int p = 0; p < ReadAhead::maxParts + 3; ++p) {
    plan.add({memory.data(), 64, 8, 0});
  }
  plan.add({memory.data(), 0, 8, 0});
  EXPECT_EQ(plan.partCount, ReadAhead::maxParts);
}

ReadAhead planOf(std::int64_t count) {
  return ReadAhead{count, 1};
}

// The product that followed another the last time is the one predicted after it, and a changed
// order is learnt on the next pass.
TEST(ProductSequence, PredictsTheProductThatFollowedLastTime) {
  ProductSequence sequence;
  int a = 0;
  int b = 0;
  int c = 0;
  EXPECT_EQ(sequence.arrive(&a, planOf(1)), nullptr);
  EXPECT_EQ(sequence.arrive(&b, planOf(2)), nullptr);
  EXPECT_EQ(sequence.arrive(&c, planOf(3)), nullptr);
  const ReadAhead *next = sequence.arrive(&a, planOf(1));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->count, 2);
  // A job between two products expects the same successor.
  ASSERT_NE(sequence.expected(), nullptr);
  EXPECT_EQ(sequence.expected()->count, 2);
  ASSERT_NE(sequence.arrive(&c, planOf(30)), nullptr); // after a now comes c
  EXPECT_EQ(sequence.arrive(&a, planOf(1))->count, 30);
  // A product run twice in a row does not predict itself.
  ProductSequence repeated;
  EXPECT_EQ(repeated.expected(), nullptr);
  repeated.arrive(&a, planOf(1));
  EXPECT_EQ(repeated.expected(), nullptr);
  EXPECT_EQ(repeated.arrive(&a, planOf(1)), nullptr);
}

} // namespace
