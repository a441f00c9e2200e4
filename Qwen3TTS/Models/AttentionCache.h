#pragma once

#include "Array/Array.h"

#include <cstdint>
#include <utility>

namespace qwen3tts {

// The keys and values of one attention layer across the calls of one generation, as the layer
// kit's cache keeps them (appended along time, buffers growing in steps of 256 positions), but
// sized up front for a whole generation when it is made with a capacity: a decode loop that
// stays within it never regrows or copies its buffers.
class AttentionCache {
public:
  static constexpr std::int64_t step = 256;

  // Buffers for `capacity` positions at the first append that fits in them; appends beyond them
  // grow the buffers in steps. Throws std::invalid_argument on a negative capacity.
  explicit AttentionCache(std::int64_t capacity = 0);

  // Not copyable: a copy would write into the same buffers.
  AttentionCache(const AttentionCache &) = delete;
  AttentionCache &operator=(const AttentionCache &) = delete;
  AttentionCache(AttentionCache &&) = default;
  AttentionCache &operator=(AttentionCache &&) = default;

  // Positions already cached.
  std::int64_t offset() const { return offset_; }

  // Appends `keys` [B, heads, T, Dk] and `values` [B, heads, T, Dv] after the cached positions and
  // returns every cached key and value, [B, heads, offset(), Dk] and [..., Dv], as views of the
  // buffers. Batch, heads and widths must match the first call; elements take the dtype of the
  // first keys and values. Throws std::invalid_argument on shapes that do not fit.
  std::pair<nd::Array, nd::Array> append(const nd::Array &keys, const nd::Array &values);

private:
  void checkShapes(const nd::Array &keys, const nd::Array &values) const;

  std::int64_t capacity_;
  nd::Array keys_;
  nd::Array values_;
  std::int64_t offset_ = 0;
};

} // namespace qwen3tts
