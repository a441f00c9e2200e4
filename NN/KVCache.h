#pragma once

#include "Array/Array.h"

#include <cstdint>
#include <utility>

namespace nn {

// The keys and values of one attention layer across the calls of one generation. Keys and values
// arrive as [batch, heads, time, dim] and are appended along time into buffers that grow in steps
// of `step` positions, so an incremental step copies only its own positions.
class KVCache {
public:
  static constexpr std::int64_t step = 256;

  // Positions already cached.
  std::int64_t offset() const { return offset_; }

  // Appends `keys` [B, heads, T, Dk] and `values` [B, heads, T, Dv] after the cached positions and
  // returns every cached key and value, [B, heads, offset(), Dk] and [..., Dv], as views of the
  // buffers. Batch, heads and widths must match the first call; elements take the dtype of the
  // first keys and values. Throws LayerError on shapes that do not fit.
  std::pair<nd::Array, nd::Array> append(const nd::Array &keys, const nd::Array &values);

private:
  void checkShapes(const nd::Array &keys, const nd::Array &values) const;

  nd::Array keys_;
  nd::Array values_;
  std::int64_t offset_ = 0;
};

} // namespace nn
