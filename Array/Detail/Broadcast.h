#pragma once

// Broadcasting helpers shared by the operations. Internal to the library.

#include "Array/Array.h"

#include <optional>

namespace nd::detail {

// a's strides when viewed at `shape` (which a broadcasts to): 0 along stretched or new axes.
inline Strides broadcastStrides(const Array &a, const Shape &shape) {
  Strides strides(shape.size(), 0);
  const std::size_t lead = shape.size() - a.shape().size();
  for (std::size_t i = 0; i < a.shape().size(); ++i) {
    if (a.shape()[i] != 1) {
      strides[lead + i] = a.strides()[i];
    }
  }
  return strides;
}

// a's strides aligned to `shape` at the last axis, 0 where a has extent 1 or no axis; none when a
// does not broadcast to `shape`.
inline std::optional<Strides> tryBroadcastStrides(const Array &a, const Shape &shape) {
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

// a viewed at `shape` without a copy.
inline Array broadcastView(const Array &a, const Shape &shape) {
  return Array(a.storage(), shape, broadcastStrides(a, shape), a.offset(), a.dtype());
}

// An axis in [0, ndim), from one that may count from the end. Throws naming `operation`.
int normalizeAxis(int axis, int ndim, const char *operation);

} // namespace nd::detail

namespace nd::detail {

// Copies `source` into the view `destination` of writable storage; the two have one shape, and
// source is converted to destination's dtype.
void copyInto(const Array &destination, const Array &source);

} // namespace nd::detail
