#pragma once

// Broadcasting helpers shared by the operations. Internal to the library.

#include "Array/Array.h"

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
