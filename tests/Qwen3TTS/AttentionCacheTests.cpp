/*
 * Appends keys and values to an attention cache step by step and compares the result with a plain
 * concatenation along the time axis. The stride of the returned view reveals how many positions
 * the buffer behind it holds, which shows when the cache grew.
 */
#include "Array/Ops.h"
#include "Qwen3TTS/Models/AttentionCache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nd::Array;
using qwen3tts::AttentionCache;

// [batch, heads, time, width] holding start, start + 1, ...
Array counting(std::int64_t heads, std::int64_t time, std::int64_t width, std::int64_t start) {
  const std::int64_t count = 2 * heads * time * width;
  return nd::reshape(nd::arange(start, start + count, 1, nd::DType::float32),
                     {2, heads, time, width});
}

TEST(AttentionCache, HoldsTheConcatenationAndGrowsOnlyBeyondItsCapacity) {
  struct Case {
    std::int64_t capacity;
    std::vector<std::int64_t> appends;
    std::vector<std::int64_t> bufferPositions; // after each append
  };
  // An append that exactly fills the buffer does not grow it: 3 + 253 = 256 stays at 256, and one
  // more gives 512. A start capacity is kept as given until it is exceeded, so 5 becomes 256 and
  // 300 becomes 512.
  const std::vector<Case> cases = {
      {0, {3, 253, 1}, {256, 256, 512}},
      {5, {2, 3, 1}, {5, 5, 256}},
      {300, {1, 299, 1}, {300, 300, 512}},
      {4, {6}, {256}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.capacity);
    AttentionCache cache(c.capacity);
    std::vector<Array> keys;
    std::vector<Array> values;
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < c.appends.size(); ++i) {
      // Keys as a transposed view, as attention makes them; values wider than keys.
      keys.push_back(nd::transpose(counting(c.appends[i], 3, 4, 100 * offset), {0, 2, 1, 3}));
      values.push_back(counting(3, c.appends[i], 6, -100 * offset));
      const auto [k, v] = cache.append(keys.back(), values.back());
      offset += c.appends[i];
      EXPECT_EQ(cache.offset(), offset);
      EXPECT_EQ(k.toVector<float>(), nd::concatenate(keys, 2).toVector<float>());
      EXPECT_EQ(v.toVector<float>(), nd::concatenate(values, 2).toVector<float>());
      // The returned keys view a buffer of [2, 3, positions, 4].
      EXPECT_EQ(k.strides()[1], c.bufferPositions[i] * 4) << i;
    }
  }
}

TEST(AttentionCache, RefusesShapesThatDoNotFit) {
  EXPECT_THROW(AttentionCache(-1), std::invalid_argument);
  AttentionCache cache(8);
  EXPECT_THROW(cache.append(nd::zeros({2, 3, 1}), nd::zeros({2, 3, 1})), std::invalid_argument);
  EXPECT_THROW(cache.append(nd::zeros({2, 3, 2, 4}), nd::zeros({2, 3, 1, 4})),
               std::invalid_argument);
  // The first successful append fixes the number of heads and the widths that the next two calls
  // violate.
  cache.append(nd::zeros({2, 3, 1, 4}), nd::zeros({2, 3, 1, 4}));
  EXPECT_THROW(cache.append(nd::zeros({2, 2, 1, 4}), nd::zeros({2, 2, 1, 4})),
               std::invalid_argument);
  EXPECT_THROW(cache.append(nd::zeros({2, 3, 1, 4}), nd::zeros({2, 3, 1, 5})),
               std::invalid_argument);
  // Only the one accepted append counts, so the refused ones did not move the offset.
  EXPECT_EQ(cache.offset(), 1);
}

} // namespace
