/*
 * Checks a key/value cache that joins appended arrays along the time axis and hands back views of
 * its growing buffers. Several tests keep their own list of the appended parts and compare what
 * the cache returns with a plain concatenation of that list. Storage sizes and strides reveal the
 * buffer capacity, which the returned shapes hide. The rest covers refused shapes, writing
 * straight into reserved buffers, resident memory and picking batch rows. Direct writing has a
 * fixed order: reserve, write, then advance, because the offset stays put until the last step.
 */
#include "Array/Ops.h"
#include "NN/KVCache.h"
#include "NN/LayerError.h"
#include "NNTestSupport.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using nd::Array;
using nd::DType;

// [batch, heads, time, width] holding start, start + 1, ...
Array positions(std::int64_t batch, std::int64_t heads, std::int64_t time, std::int64_t width,
                std::int64_t start) {
  // A time of 0 makes the count 0, so the range is empty but the result still has four axes. The
  // append of size 0 below depends on this.
  const std::int64_t count = batch * heads * time * width;
  return nd::reshape(nd::arange(start, start + count, 1, DType::float32),
                     {batch, heads, time, width});
}

TEST(KVCache, ReturnsTheConcatenationAcrossGrowthSteps) {
  // Appends that end inside the first step, exactly on it, across it, and by one position.
  const std::vector<std::int64_t> sizes = {3, 253, 1, 300, 0, 1};
  // Running totals are 3, 256, 257, 557, 557 and 558. Capacity is the total rounded up to a
  // multiple of 256, so 256 still fits the first step, 257 needs 512, and 557 needs 768.
  const std::vector<std::int64_t> capacities = {256, 256, 512, 768, 768, 768};
  nn::KVCache cache;
  EXPECT_EQ(cache.offset(), 0);
  std::vector<Array> keys;
  std::vector<Array> values;
  std::vector<std::pair<Array, Array>> returned;
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("append " + std::to_string(i));
    // Keys as a transposed view, as attention produces them; values wider than keys.
    keys.push_back(nd::transpose(positions(2, sizes[i], 3, 16, 1000 * offset), {0, 2, 1, 3}));
    values.push_back(positions(2, 3, sizes[i], 5, -1000 * offset));
    returned.push_back(cache.append(keys.back(), values.back()));
    offset += sizes[i];
    EXPECT_EQ(cache.offset(), offset);
    // The lists hold every part so far, so this compares the whole history and not just the newest
    // positions.
    testing_support::expectSameArray(returned.back().first, nd::concatenate(keys, 2));
    testing_support::expectSameArray(returned.back().second, nd::concatenate(values, 2));
    // Batch 2, 3 heads and width 16 in float32 take 384 bytes per position, so a capacity of 256
    // means 98304 bytes. The returned view shares the full buffer's storage, which is why the
    // storage size shows the capacity.
    const auto bytesPerPosition = static_cast<std::int64_t>(2 * 3 * 16 * sizeof(float));
    EXPECT_EQ(static_cast<std::int64_t>(returned.back().first.storage()->size()),
              capacities[i] * bytesPerPosition);
  }
  // Later appends leave what earlier calls returned as it was.
  std::vector<Array> prefix;
  // The returned views are still held here, some of them on buffers the cache has since outgrown.
  // View i must equal the first i + 1 parts, so neither growth nor a later append may write into
  // positions already handed out.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    prefix.push_back(keys[i]);
    testing_support::expectSameArray(returned[i].first, nd::concatenate(prefix, 2));
  }
}

TEST(KVCache, KeepsTheDtypeOfTheFirstAppend) {
  nn::KVCache cache;
  const Array first = nd::astype(positions(1, 2, 2, 4, 0), DType::bfloat16);
  cache.append(first, first);
  // The second pair arrives as float32 and has to be converted to the dtype of the cached one. Its
  // values, 16 to 23, are exact in bfloat16, so the comparison below needs no tolerance.
  const auto [keys, values] = cache.append(positions(1, 2, 1, 4, 16), positions(1, 2, 1, 4, 16));
  EXPECT_EQ(keys.dtype(), DType::bfloat16);
  EXPECT_EQ(values.dtype(), DType::bfloat16);
  testing_support::expectSameArray(
      keys, nd::astype(nd::concatenate({positions(1, 2, 2, 4, 0), positions(1, 2, 1, 4, 16)}, 2),
                       DType::bfloat16));
}

TEST(KVCache, RefusesShapesThatDoNotFit) {
  struct Case {
    std::string name;
    Array keys;
    Array values;
    std::string message;
  };
  // The first two rows break the rules a pair must meet by itself. The last two are well formed
  // but clash with the cached [1, 2, 2, 4], which gives the second kind of message.
  const Case cases[] = {
      {"three axes", nd::zeros({1, 2, 4}), nd::zeros({1, 2, 4}),
       "KVCache: keys [1, 2, 4] and values [1, 2, 4] are not [batch, heads, time, dim] of one "
       "batch, heads and time"},
      {"time differs", nd::zeros({1, 2, 3, 4}), nd::zeros({1, 2, 2, 4}),
       "KVCache: keys [1, 2, 3, 4] and values [1, 2, 2, 4] are not [batch, heads, time, dim] of "
       "one batch, heads and time"},
      {"heads differ from the cache", nd::zeros({1, 3, 1, 4}), nd::zeros({1, 3, 1, 4}),
       "KVCache: keys [1, 3, 1, 4] and values [1, 3, 1, 4] do not fit the cached [1, 2, 2, 4] "
       "and [1, 2, 2, 4]"},
      {"width differs from the cache", nd::zeros({1, 2, 1, 4}), nd::zeros({1, 2, 1, 8}),
       "KVCache: keys [1, 2, 1, 4] and values [1, 2, 1, 8] do not fit the cached [1, 2, 2, 4] "
       "and [1, 2, 2, 4]"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    // A new cache for each row keeps one refused append from affecting the next.
    nn::KVCache cache;
    cache.append(nd::zeros({1, 2, 2, 4}), nd::zeros({1, 2, 2, 4}));
    // The try block is used in place of EXPECT_THROW because the text of the error is compared as
    // well as its type.
    try {
      cache.append(row.keys, row.values);
      ADD_FAILURE() << "no error";
    } catch (const nn::LayerError &error) {
      EXPECT_EQ(error.what(), row.message);
    }
    // A refused append must leave the two cached positions as the whole content.
    EXPECT_EQ(cache.offset(), 2);
  }
}

// [2, heads, time, width] holding start, start + 1, ...
Array capacityCounting(std::int64_t heads, std::int64_t time, std::int64_t width,
                       std::int64_t start) {
  return positions(2, heads, time, width, start);
}

TEST(KVCache, HoldsTheConcatenationAndGrowsOnlyBeyondItsCapacity) {
  struct Case {
    std::int64_t capacity;
    std::vector<std::int64_t> appends;
    std::vector<std::int64_t> bufferPositions; // after each append
  };
  // A given capacity is used exactly until it is exceeded, and then growth goes to the next
  // multiple of 256. With capacity 5, totals 2 and 5 stay at 5 positions while 6 moves to 256.
  // With 300, a total of 301 moves to 512. The last row exceeds its capacity on the very first
  // append.
  const std::vector<Case> cases = {
      {0, {3, 253, 1}, {256, 256, 512}},
      {5, {2, 3, 1}, {5, 5, 256}},
      {300, {1, 299, 1}, {300, 300, 512}},
      {4, {6}, {256}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.capacity);
    nn::KVCache cache(c.capacity);
    std::vector<Array> keys;
    std::vector<Array> values;
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < c.appends.size(); ++i) {
      // Keys as a transposed view, as attention makes them; values wider than keys.
      keys.push_back(
          nd::transpose(capacityCounting(c.appends[i], 3, 4, 100 * offset), {0, 2, 1, 3}));
      values.push_back(capacityCounting(3, c.appends[i], 6, -100 * offset));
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

TEST(KVCache, RefusesANegativeCapacityAndShapesThatDoNotFitIt) {
  EXPECT_THROW(nn::KVCache(-1), nn::LayerError);
  nn::KVCache cache(8);
  // Nothing is cached yet, so these two are refused on the pair alone: one lacks an axis, the
  // other has different times.
  EXPECT_THROW(cache.append(nd::zeros({2, 3, 1}), nd::zeros({2, 3, 1})), nn::LayerError);
  EXPECT_THROW(cache.append(nd::zeros({2, 3, 2, 4}), nd::zeros({2, 3, 1, 4})), nn::LayerError);
  cache.append(nd::zeros({2, 3, 1, 4}), nd::zeros({2, 3, 1, 4}));
  // From here the cached pair sets the batch, heads and widths. The first call changes the heads,
  // the second just the width of the values.
  EXPECT_THROW(cache.append(nd::zeros({2, 2, 1, 4}), nd::zeros({2, 2, 1, 4})), nn::LayerError);
  EXPECT_THROW(cache.append(nd::zeros({2, 3, 1, 4}), nd::zeros({2, 3, 1, 5})), nn::LayerError);
  EXPECT_EQ(cache.offset(), 1);
}

// A caller that writes its positions itself gets the buffers, and what it wrote is cached once
// it advances; growth on reserve keeps the positions already cached.
TEST(KVCache, ReservedPositionsAreCachedOnceTheCallerAdvances) {
  // Two positions fill the capacity of 2, so the reserve below has to grow and copy them.
  nn::KVCache cache(2);
  cache.append(positions(1, 2, 2, 4, 0), positions(1, 2, 2, 4, 50));
  const Array key = positions(1, 2, 1, 4, 100);
  const Array value = positions(1, 2, 1, 4, 200);
  auto [keys, values] = cache.reserve(key, value);
  // An assertion that ends the test, because the writes below compute their addresses from a
  // buffer of 256 positions.
  ASSERT_EQ(keys.shape(2), 256); // grown past the capacity of 2
  EXPECT_EQ(cache.offset(), 2);
  const auto write = [](Array &buffer, const Array &part) { // at position 2 of each head
    const std::vector<float> rows = part.toVector<float>();
    // Heads lie 256 positions apart, so position 2 starts at element 8 for head 0 and at element
    // 1032 for head 1. The write must reach the cache's own storage, or the later append would not
    // return it.
    for (std::int64_t h = 0; h < 2; ++h) {
      std::copy_n(rows.begin() + h * 4, 4, buffer.mutableData<float>() + (h * 256 + 2) * 4);
    }
  };
  write(keys, key);
  write(values, value);
  cache.advance(1);
  const auto [k, v] = cache.append(positions(1, 2, 1, 4, 300), positions(1, 2, 1, 4, 400));
  EXPECT_EQ(k.toVector<float>(),
            nd::concatenate({positions(1, 2, 2, 4, 0), key, positions(1, 2, 1, 4, 300)}, 2)
                .toVector<float>());
  EXPECT_EQ(v.toVector<float>(),
            nd::concatenate({positions(1, 2, 2, 4, 50), value, positions(1, 2, 1, 4, 400)}, 2)
                .toVector<float>());
  // The offset is 4 of 256, so 254 more would end at 258, beyond the buffer.
  EXPECT_THROW(cache.advance(254), nn::LayerError);
  EXPECT_THROW(cache.advance(-1), nn::LayerError);
  EXPECT_EQ(cache.offset(), 4);
  EXPECT_THROW(nn::KVCache().advance(1), nn::LayerError); // nothing reserved
}

// Pages of `buffer`'s storage that are resident.
std::size_t residentPages(const Array &buffer) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // mincore needs a page-aligned address, so the start is rounded down to its page.
  const auto first = reinterpret_cast<std::uintptr_t>(buffer.storage()->data()) / page * page;
  const auto last =
      reinterpret_cast<std::uintptr_t>(buffer.storage()->data()) + buffer.storage()->size();
  // One byte per page, rounded up. With 4096-byte pages, data 64 bytes into a page and 8192 bytes
  // long spans 8256 bytes from the page start, which gives 3 entries.
  std::vector<unsigned char> resident((last - first + page - 1) / page);
  if (mincore(reinterpret_cast<void *>(first), last - first, resident.data()) != 0) {
    return 0;
  }
  std::size_t count = 0;
  for (const unsigned char flags : resident) {
    // The lowest bit tells whether the page is resident; the other bits are masked off.
    count += flags & 1;
  }
  return count;
}

TEST(KVCache, HoldsMemoryOnlyForThePositionsItNears) {
  // 64 MiB per buffer for the capacity; a few positions need a few pages of it.
  constexpr std::int64_t capacity = 1 << 18;
  nn::KVCache cache(capacity);
  // With one batch and one head the three positions lie together at the start of the buffer, 768
  // bytes in all. Several heads would spread them across it.
  const auto [keys, values] = cache.append(positions(1, 1, 3, 64, 0), positions(1, 1, 3, 64, 0));
  EXPECT_EQ(keys.toVector<float>(), positions(1, 1, 3, 64, 0).toVector<float>());
  EXPECT_LT(residentPages(keys), 64u);
  EXPECT_LT(residentPages(values), 64u);
}

TEST(KVCache, SelectedRowsHoldTheirPositionsAndGoOnAppending) {
  nn::KVCache cache(16);
  const Array keys = positions(2, 3, 5, 4, 0);
  const Array values = positions(2, 3, 5, 2, 500);
  cache.append(keys, values);
  // The second row twice, then the first: what a prompt copied into several sequences needs, and
  // what a sequence leaving the batch leaves.
  cache.selectRows({1, 1, 0});
  // Slicing keeps the batch axis at length 1, so rows can be joined again along axis 0.
  const auto row = [](const Array &array, std::int64_t r) { return nd::slice(array, 0, r, r + 1); };
  // The batch is now 3, the number of selected rows, and later appends have to match it.
  const Array moreKeys = positions(3, 3, 1, 4, -100);
  const Array moreValues = positions(3, 3, 1, 2, -200);
  const auto [allKeys, allValues] = cache.append(moreKeys, moreValues);
  EXPECT_EQ(cache.offset(), 6);
  testing_support::expectSameArray(
      allKeys, nd::concatenate(
                   {nd::concatenate({row(keys, 1), row(keys, 1), row(keys, 0)}, 0), moreKeys}, 2));
  testing_support::expectSameArray(
      allValues,
      nd::concatenate(
          {nd::concatenate({row(values, 1), row(values, 1), row(values, 0)}, 0), moreValues}, 2));
  // Three rows are cached, so 3 is one past the last valid index.
  EXPECT_THROW(cache.selectRows({3}), nn::LayerError);
  EXPECT_THROW(nn::KVCache().selectRows({0}), nn::LayerError);
}

} // namespace
