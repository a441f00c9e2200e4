#pragma once

// Strides that read an array as if broadcast to a larger shape. Internal to the library.

#include "Array/Array.h"

#include <optional>

namespace nd::detail {

// a's strides aligned to `shape` at the last axis, 0 where a has extent 1 or no axis; none when a
// does not broadcast to `shape`.
inline std::optional<Strides> broadcastStrides(const Array &a, const Shape &shape) {
  if (a.ndim() > static_cast<int>(shape.size())) {
    return std::nullopt;
  }
  Strides strides(shape.size(), 0);
  const std::size_t skip = shape.size() - a.shape().size();
  for (std::size_t axis = skip; axis < shape.size(); ++axis) {
    const std::int64_t extent = a.shape()[axis - skip];
    if (extent != shape[axis] && extent != 1) {
      return std::nullopt;
    }
    strides[axis] = extent == 1 ? 0 : a.strides()[axis - skip];
  }
  return strides;
}

} // namespace nd::detail
