/*
 * Follows the allocator's counters as arrays are made and dropped: freed buffers move from active
 * memory to a cache that later allocations draw from, bounded by a limit. The counters are shared
 * by the whole process, so the tests clear the cache first and measure from the memory already in
 * use.
 */
#include "Array/Memory.h"
#include "Array/Ops.h"

#include <gtest/gtest.h>

namespace {

TEST(Memory, TracksActivePeakAndCache) {
  nd::clearCache();
  const std::size_t before = nd::activeMemory();
  nd::resetPeakMemory();
  EXPECT_EQ(nd::peakMemory(), before);
  {
    const nd::Array a = nd::Array::allocate({1 << 20}, nd::DType::float32); // 4 MiB
    EXPECT_EQ(nd::activeMemory(), before + (4u << 20));
    const nd::Array b = nd::Array::allocate({1 << 18}, nd::DType::float32); // 1 MiB
    // Both arrays are alive here, 4 + 1 MiB. The peak must hold that sum after they are gone.
    EXPECT_EQ(nd::peakMemory(), before + (5u << 20));
  }
  EXPECT_EQ(nd::activeMemory(), before);
  EXPECT_EQ(nd::peakMemory(), before + (5u << 20));
  EXPECT_EQ(nd::cacheMemory(), 5u << 20);

  // The same size again comes from the cache.
  {
    const nd::Array c = nd::Array::allocate({1 << 20}, nd::DType::float32);
    // The 4 MiB buffer left the cache for c, so only the 1 MiB one remains.
    EXPECT_EQ(nd::cacheMemory(), 1u << 20);
  }
  nd::resetPeakMemory();
  EXPECT_EQ(nd::peakMemory(), before);
  nd::clearCache();
  EXPECT_EQ(nd::cacheMemory(), 0u);
}

TEST(Memory, CacheStaysWithinItsLimit) {
  nd::clearCache();
  // Kept to be put back at the end, as later tests share the limit.
  const std::size_t limit = nd::cacheLimit();
  nd::setCacheLimit(6u << 20);
  { const nd::Array a = nd::Array::allocate({1 << 20}, nd::DType::float32); } // 4 MiB cached
  EXPECT_EQ(nd::cacheMemory(), 4u << 20);
  {
    const nd::Array b = nd::Array::allocate({3 << 18}, nd::DType::float32);
  } // 3 MiB: the older 4 MiB goes
  EXPECT_EQ(nd::cacheMemory(), 3u << 20);
  {
    const nd::Array c = nd::Array::allocate({1 << 21}, nd::DType::float32);
  } // 8 MiB: larger than the limit, never cached
  EXPECT_EQ(nd::cacheMemory(), 3u << 20);
  // Lowering the limit must drop what is cached at once, without waiting for another free.
  nd::setCacheLimit(0);
  EXPECT_EQ(nd::cacheMemory(), 0u);
  nd::setCacheLimit(limit);
}

TEST(Memory, SmallAndEmptyBuffersAreAligned) {
  for (const std::int64_t count : {0, 1, 3, 17, 1000}) {
    const nd::Array a = nd::zeros({count}, nd::DType::uint8);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.storage()->data()) % nd::bufferAlignment, 0u);
  }
}

} // namespace
