#pragma once

#include "Array/Array.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace nn {

// The keys and values of one attention layer across the calls of one generation. Keys and values
// arrive as [batch, heads, time, dim] and are appended along time into buffers that grow in steps
// of `step` positions, so an incremental step copies only its own positions. A cache made with a
// capacity sizes its buffers for that many positions at the first append, so a decode loop that
// stays within it never regrows or copies them.
class KVCache {
public:
  static constexpr std::int64_t step = 256;

  // Throws LayerError on a negative capacity.
  explicit KVCache(std::int64_t capacity = 0);

  // Not copyable: a copy would write into the same buffers.
  KVCache(const KVCache &) = delete;
  KVCache &operator=(const KVCache &) = delete;
  KVCache(KVCache &&) = default;
  KVCache &operator=(KVCache &&) = default;

  // Positions already cached.
  std::int64_t offset() const { return offset_; }

  // Appends `keys` [B, heads, T, Dk] and `values` [B, heads, T, Dv] after the cached positions and
  // returns every cached key and value, [B, heads, offset(), Dk] and [..., Dv], as views of the
  // buffers. Batch, heads and widths must match the first call; elements take the dtype of the
  // first keys and values. Throws LayerError on shapes that do not fit.
  std::pair<nd::Array, nd::Array> append(const nd::Array &keys, const nd::Array &values);

  // For a caller that writes the new positions itself: makes room for the positions that `keys`
  // and `values` would append (the same checks and growth as append; only their shapes and dtype
  // are read) and returns the buffers, [B, heads, capacity, D]. The caller writes positions
  // [offset(), offset() + T) of both, then calls advance(T).
  std::pair<nd::Array, nd::Array> reserve(const nd::Array &keys, const nd::Array &values);
  // Counts `count` more positions as cached. Throws LayerError beyond the buffers.
  void advance(std::int64_t count);

  // Keeps the batch rows `rows` of the cache, in that order; a row may be named more than once,
  // so one prompt's positions become the rows of several sequences. The capacity stays. Throws
  // LayerError on an empty cache or a row outside the batch.
  void selectRows(const std::vector<std::int64_t> &rows);

private:
  // Positions whose pages are backed ahead of their writes at a time: a decoding step writes one
  // position per row, and a page fault for each new page would cost more than the write.
  static constexpr std::int64_t prepareWindow = 64;

  void checkShapes(const nd::Array &keys, const nd::Array &values) const;
  // Backs the buffers' pages up to `positions` (and a window beyond) before they are written.
  void prepare(std::int64_t positions);

  std::int64_t capacity_;
  nd::Array keys_;
  nd::Array values_;
  std::int64_t offset_ = 0;
  std::int64_t prepared_ = 0; // positions whose pages are backed
};

} // namespace nn
