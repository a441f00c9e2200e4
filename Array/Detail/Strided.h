#pragma once

// Walking strided operands in row-major order of a common shape. Internal to the library.

#include "Array/Array.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace nd::detail {

// A shape and N operands' strides over it, with size-1 axes dropped and axes merged wherever
// every operand steps through them as one, so inner runs are as long as possible.
template <std::size_t N> struct StridedLayout {
  Shape shape;
  std::array<Strides, N> strides;

  StridedLayout(const Shape &fullShape, const std::array<const Strides *, N> &fullStrides) {
    for (std::size_t axis = 0; axis < fullShape.size(); ++axis) {
      if (fullShape[axis] == 1) {
        continue;
      }
      bool merge = !shape.empty();
      for (std::size_t k = 0; k < N && merge; ++k) {
        merge = strides[k].back() == (*fullStrides[k])[axis] * fullShape[axis];
      }
      if (merge) {
        shape.back() *= fullShape[axis];
        for (std::size_t k = 0; k < N; ++k) {
          strides[k].back() = (*fullStrides[k])[axis];
        }
      } else {
        shape.push_back(fullShape[axis]);
        for (std::size_t k = 0; k < N; ++k) {
          strides[k].push_back((*fullStrides[k])[axis]);
        }
      }
    }
    if (shape.empty()) {
      shape.push_back(1);
      for (auto &s : strides) {
        s.push_back(0);
      }
    }
  }
};

// Calls run(offsets, length, innerStrides) for the elements [begin, end) of the layout in
// row-major order, one call per stretch along the innermost axis. offsets[k] is operand k's
// element offset of the first element of the stretch.
template <std::size_t N, class Run>
void forEachRun(const StridedLayout<N> &layout, std::int64_t begin, std::int64_t end,
                const Run &run) {
  const std::size_t dims = layout.shape.size();
  const std::int64_t inner = layout.shape[dims - 1];
  Shape index(dims, 0);
  std::array<std::int64_t, N> offsets{};
  std::int64_t rest = begin;
  for (std::size_t axis = dims; axis-- > 0;) {
    index[axis] = rest % layout.shape[axis];
    rest /= layout.shape[axis];
    for (std::size_t k = 0; k < N; ++k) {
      offsets[k] += index[axis] * layout.strides[k][axis];
    }
  }
  std::array<std::int64_t, N> innerStrides{};
  for (std::size_t k = 0; k < N; ++k) {
    innerStrides[k] = layout.strides[k][dims - 1];
  }
  std::int64_t position = begin;
  while (position < end) {
    const std::int64_t length = std::min(inner - index[dims - 1], end - position);
    run(offsets, length, innerStrides);
    position += length;
    // Advance the index by `length`, carrying into outer axes.
    index[dims - 1] += length;
    for (std::size_t k = 0; k < N; ++k) {
      offsets[k] += length * innerStrides[k];
    }
    for (std::size_t axis = dims - 1; axis > 0 && index[axis] == layout.shape[axis]; --axis) {
      index[axis] = 0;
      ++index[axis - 1];
      for (std::size_t k = 0; k < N; ++k) {
        offsets[k] += layout.strides[k][axis - 1] - layout.shape[axis] * layout.strides[k][axis];
      }
    }
  }
}

// Work below this many elements stays on the calling thread.
inline constexpr std::int64_t parallelGrain = 1 << 15;

// The grain for parallelFor over items that each touch `elementsPerItem` elements.
inline std::int64_t grainFor(std::int64_t elementsPerItem) {
  return std::max<std::int64_t>(1, parallelGrain / std::max<std::int64_t>(elementsPerItem, 1));
}

} // namespace nd::detail
