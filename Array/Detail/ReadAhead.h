#pragma once

// Weights that idle threads read into their caches ahead of the product that needs them.
// Internal to the library.
//
// A decoding step is hundreds of products with serial work between them, during which memory
// sits idle. Each thread of the pool, once it has no chunk of the current job left, reads ahead
// the bytes that its own share of the next product will read, so that product starts from the
// cache. Reading ahead only prefetches: it never changes a result, and a wrong guess costs
// nothing but bandwidth.

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace nd::detail {

// Bytes laid out along a parallelFor's range: index i of the range reads `unitBytes` at
// data + (i − firstUnit) · unitBytes, within the part's `bytes`.
struct ReadAheadPart {
  const std::byte *data = nullptr;
  std::int64_t bytes = 0;
  std::int64_t unitBytes = 0;
  std::int64_t firstUnit = 0;
};

// What parallelFor(count, grain, …) of a product reads: its weights, by index of the range.
struct ReadAhead {
  static constexpr int maxParts = 12;
  std::int64_t count = 0;
  std::int64_t grain = 1;
  int partCount = 0;
  std::array<ReadAheadPart, maxParts> parts{};

  // Parts beyond maxParts are not read ahead.
  void add(const ReadAheadPart &part) {
    if (partCount < maxParts && part.bytes > 0 && part.unitBytes > 0) {
      parts[static_cast<std::size_t>(partCount++)] = part;
    }
  }
};

struct ByteSpan {
  const std::byte *data = nullptr;
  std::int64_t bytes = 0;
};

// Bytes that each thread reads ahead at most: about a core's second-level cache.
constexpr std::int64_t readAheadBytesPerThread = std::int64_t{1} << 20;

// The bytes that `thread` of `threads` reads in the range that parallelFor gives it first, in
// part order, at most `budget` of them. Returns how many spans it wrote.
int readAheadShare(const ReadAhead &plan, int thread, int threads, std::int64_t budget,
                   std::array<ByteSpan, ReadAhead::maxParts> &spans);

// The products one calling thread ran, in order: a decoding step runs the same products in the
// same order every time, so the one that followed a product last time is the one to read ahead
// when it runs again. Keyed by the address of a product's first weight.
class ProductSequence {
public:
  // Notes that the product `key`, which reads `plan`, runs now. Returns the plan of the product
  // that followed `key` the last time, or null. The pointer holds until the next call.
  const ReadAhead *arrive(const void *key, const ReadAhead &plan);
  // The plan of the product that followed the latest one last time, or null: for a job that runs
  // between two products. The pointer holds until the next call of arrive.
  const ReadAhead *expected() const;

  static ProductSequence &ofThisThread();

private:
  // Weights come and go with models; a sequence this long is not a decoding step's.
  static constexpr std::size_t maxProducts = 4096;

  struct Entry {
    ReadAhead plan;
    const void *next = nullptr;
  };
  std::unordered_map<const void *, Entry> entries_;
  const void *previous_ = nullptr;
};

} // namespace nd::detail
