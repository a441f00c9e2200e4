/*
 * Gathers, scatters, orders and accumulates values along one axis of an array. The gather and
 * scatter functions pass their indices through checkedIndices first, so that the copying loops can
 * turn an index into an offset without testing it again. The ordering functions give
 * perLineIndices a callback for a single line; it moves the axis to the end, runs the callback
 * over contiguous lines in parallel and moves the axis back. The running sum follows the same
 * route but works in place on its own copy. Results are built in new arrays, leaving the inputs
 * unchanged.
 */
#include "Array/Ops.h"

#include "Array/Detail/Broadcast.h"
#include "Array/Detail/Strided.h"
#include "Array/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>

namespace nd {
namespace {

using detail::normalizeAxis;

// The indices as a contiguous int64 array, each checked against [0, extent).
Array checkedIndices(const Array &indices, std::int64_t extent, const char *operation) {
  // Bool is refused along with the floating types, so a mask cannot be mistaken for a list of
  // zeros and ones.
  if (isFloating(indices.dtype()) || indices.dtype() == DType::bool_) {
    throw ArrayError(std::string(operation) + ": indices must be integers, not " +
                     std::string(dtypeName(indices.dtype())));
  }
  const Array wide = astype(indices, DType::int64).contiguous();
  const std::int64_t *values = wide.data<std::int64_t>();
  for (std::int64_t i = 0; i < wide.size(); ++i) {
    // Negative indices do not count from the end: with extent 5, both -1 and 5 throw. With extent
    // 0 any index throws, yet an empty index array passes.
    if (values[i] < 0 || values[i] >= extent) {
      throw ArrayError(std::string(operation) + ": index " + std::to_string(values[i]) +
                       " out of range for axis of size " + std::to_string(extent));
    }
  }
  return wide;
}

std::int64_t product(const Shape &shape, std::size_t begin, std::size_t end) {
  // An empty range gives 1, which is what take needs for the part before axis 0 or after the last
  // axis.
  std::int64_t count = 1;
  for (std::size_t i = begin; i < end; ++i) {
    count *= shape[i];
  }
  return count;
}

// The permutation that moves `axis` to the end, and its inverse.
std::vector<int> axisToEnd(int axis, int ndim) {
  std::vector<int> order;
  for (int i = 0; i < ndim; ++i) {
    if (i != axis) {
      order.push_back(i);
    }
  }
  // For axis 1 of 4 dimensions the order is [0, 2, 3, 1], and inverse turns that into [0, 3, 1,
  // 2].
  order.push_back(axis);
  return order;
}
std::vector<int> inverse(const std::vector<int> &order) {
  std::vector<int> result(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    result[static_cast<std::size_t>(order[i])] = static_cast<int>(i);
  }
  return result;
}

// Ascending with NaN after every number.
template <class T> bool lessNanLast(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    // A NaN is less than nothing, and two NaNs are equivalent. Plain < would make NaN equivalent
    // to every number and break the strict weak ordering the standard sorting algorithms require.
    return a < b || (std::isnan(b) && !std::isnan(a));
  } else {
    return a < b;
  }
}

// Sorting works on float32 for floating input and on the integers themselves otherwise.
DType orderType(DType dtype) {
  // Integers keep their type because float32 cannot tell 16777216 from 16777217 and would report
  // them as a tie.
  return isFloating(dtype) ? DType::float32 : dtype == DType::bool_ ? DType::uint8 : dtype;
}

// Runs rowFn(rowValues, rowIndices, n) for every line along `axis`, with the values converted
// to orderType, and returns the uint32 indices it wrote, laid out like `a`.
template <class RowFn>
Array perLineIndices(const Array &a, int axis, const char *operation, const RowFn &rowFn) {
  const int at = normalizeAxis(axis, a.ndim(), operation);
  const std::int64_t extent = a.shape(at);
  // Positions within a line are stored as uint32, so a longer axis could not be numbered.
  if (extent > std::numeric_limits<std::uint32_t>::max()) {
    throw ArrayError(std::string(operation) + ": axis too long");
  }
  const std::vector<int> order = axisToEnd(at, a.ndim());
  const DType compute = orderType(a.dtype());
  // Once the axis is last and the data contiguous, each line is `extent` adjacent values and line
  // `row` starts at row * extent. Shape [2, 3, 4] with axis 1 becomes [2, 4, 3], that is 8 lines
  // of 3.
  const Array lines = astype(transpose(a, order), compute).contiguous();
  Array result = Array::allocate(lines.shape(), DType::uint32);
  // An axis of length zero has no lines to visit; the test also avoids dividing by zero.
  const std::int64_t rows = extent == 0 ? 0 : lines.size() / extent;
  std::uint32_t *out = result.mutableData<std::uint32_t>();
  visitDType(compute, [&]<class T>() {
    // `compute` is float32 or an integer type, so the other instantiations have no work and need
    // not compile with rowFn.
    if constexpr (std::is_same_v<T, float> || std::is_integral_v<T>) {
      const T *values = lines.data<T>();
      // Each row writes only its own stretch of `out`, so threads can share the buffer without
      // locking.
      parallelFor(rows, detail::grainFor(extent), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
          rowFn(values + row * extent, out + row * extent, extent);
        }
      });
    }
  });
  return transpose(result, inverse(order)).contiguous();
}

} // namespace

Array take(const Array &a, const Array &indices, int axis) {
  const int at = normalizeAxis(axis, a.ndim(), "take");
  const auto position = static_cast<std::size_t>(at);
  const Array index = checkedIndices(indices, a.shape(at), "take");
  const Array source = a.contiguous();
  // The whole shape of the indices replaces the axis: [2, 3, 4] taken on axis 1 with indices of
  // shape [5, 6] gives [2, 5, 6, 4].
  Shape shape(a.shape().begin(), a.shape().begin() + at);
  shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
  shape.insert(shape.end(), a.shape().begin() + at + 1, a.shape().end());
  Array result = Array::allocate(shape, a.dtype());

  const std::int64_t outer = product(a.shape(), 0, position);
  const std::int64_t extent = a.shape(at);
  const std::int64_t inner = product(a.shape(), position + 1, a.shape().size());
  const std::int64_t count = index.size();
  // Everything after the axis is contiguous in `source`, so one index selects one block of this
  // many bytes and the element type does not matter.
  const auto rowBytes = static_cast<std::size_t>(inner) * a.itemSize();
  const std::int64_t *ids = index.data<std::int64_t>();
  const std::byte *in = source.rawData();
  std::byte *out = result.storage()->mutableData();
  // With no indices the range is empty, so the division by count below is not reached.
  parallelFor(outer * count, detail::grainFor(inner), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t row = begin; row < end; ++row) {
      // With count 3, extent 4 and ids [2, 0, 1], row 4 has o = 1 and j = 1, and so copies source
      // block 1 * 4 + 0 = 4.
      const std::int64_t o = row / count;
      const std::int64_t j = row % count;
      std::memcpy(out + static_cast<std::size_t>(row) * rowBytes,
                  in + static_cast<std::size_t>(o * extent + ids[j]) * rowBytes, rowBytes);
    }
  });
  return result;
}

Array takeAlongAxis(const Array &a, const Array &indices, int axis) {
  const int at = normalizeAxis(axis, a.ndim(), "takeAlongAxis");
  const auto position = static_cast<std::size_t>(at);
  if (indices.ndim() != a.ndim()) {
    throw ArrayError("takeAlongAxis: indices have " + std::to_string(indices.ndim()) +
                     " dimensions, the array " + std::to_string(a.ndim()));
  }
  // Broadcast on every axis but `axis`.
  Shape aShape = a.shape();
  Shape indexShape = indices.shape();
  // Setting the axis to 1 on both sides keeps its two lengths out of the broadcast. They are put
  // back separately: the result takes the length of the indices, the source keeps its own. An
  // array [2, 5] with indices [1, 3] on axis 1 gives a result of [2, 3] read from a source of [2,
  // 5].
  aShape[position] = 1;
  indexShape[position] = 1;
  Shape shape = broadcastShapes(aShape, indexShape, "takeAlongAxis");
  shape[position] = indices.shape(at);
  Shape sourceShape = shape;
  sourceShape[position] = a.shape(at);
  const Array index = checkedIndices(broadcastTo(indices, shape), a.shape(at), "takeAlongAxis");
  const Array source = broadcastTo(a, sourceShape);
  Strides sourceStrides = source.strides();
  const std::int64_t axisStride = sourceStrides[position];
  sourceStrides[position] = 0; // the index supplies this axis
  Array result = Array::allocate(shape, a.dtype());
  visitDType(a.dtype(), [&]<class T>() {
    // Operand order is result, index, source; the offsets and strides below use the same
    // numbering.
    const detail::StridedLayout<3> layout(shape,
                                          {&result.strides(), &index.strides(), &sourceStrides});
    const auto *in = reinterpret_cast<const T *>(source.rawData());
    const std::int64_t *ids = index.data<std::int64_t>();
    T *out = result.mutableData<T>();
    parallelFor(result.size(), detail::parallelGrain, [&](std::int64_t begin, std::int64_t end) {
      detail::forEachRun(layout, begin, end, [&](auto offsets, std::int64_t n, auto strides) {
        for (std::int64_t i = 0; i < n; ++i) {
          // The output advances by one element per step, relying on the new result being
          // row-major. For a contiguous [2, 5] array on axis 1, id 4 in the second row reads 5 + 0
          // + 4 * 1 = element 9.
          out[offsets[0] + i] =
              in[offsets[2] + i * strides[2] + ids[offsets[1] + i * strides[1]] * axisStride];
        }
      });
    });
  });
  return result;
}

Array putAlongAxis(const Array &a, const Array &indices, const Array &values, int axis) {
  const int at = normalizeAxis(axis, a.ndim(), "putAlongAxis");
  const auto position = static_cast<std::size_t>(at);
  bool fits = indices.ndim() == a.ndim();
  // The loop stops at the first mismatch, and with differing ranks it does not start, so
  // indices.shape(d) is not asked for a missing dimension. Unlike takeAlongAxis, the array itself
  // is not stretched: only the indices may have length 1 where the array is longer.
  for (int d = 0; fits && d < a.ndim(); ++d) {
    fits = d == at || indices.shape(d) == 1 || indices.shape(d) == a.shape(d);
  }
  if (!fits) {
    throw ArrayError("putAlongAxis: indices " + formatShape(indices.shape()) +
                     " do not fit the array " + formatShape(a.shape()));
  }
  Shape shape = a.shape();
  shape[position] = indices.shape(at);
  const Array index = checkedIndices(broadcastTo(indices, shape), a.shape(at), "putAlongAxis");
  const Array source = broadcastTo(astype(values, a.dtype()), shape);
  // Positions that no index names keep the values of `a` from this copy.
  Array result = copy(a);
  Strides targetStrides = result.strides();
  const std::int64_t axisStride = targetStrides[position];
  targetStrides[position] = 0; // the index supplies this axis
  visitDType(a.dtype(), [&]<class T>() {
    const detail::StridedLayout<3> layout(shape,
                                          {&targetStrides, &index.strides(), &source.strides()});
    const auto *in = reinterpret_cast<const T *>(source.rawData());
    const std::int64_t *ids = index.data<std::int64_t>();
    T *out = result.mutableData<T>();
    // One thread, in row-major order, so repeated indices resolve the same way every time.
    detail::forEachRun(layout, 0, index.size(), [&](auto offsets, std::int64_t n, auto strides) {
      for (std::int64_t i = 0; i < n; ++i) {
        // The last write wins: ids [1, 1] with values [7, 9] leave 9 at position 1.
        out[offsets[0] + i * strides[0] + ids[offsets[1] + i * strides[1]] * axisStride] =
            in[offsets[2] + i * strides[2]];
      }
    });
  });
  return result;
}

Array argsort(const Array &a, int axis) {
  return perLineIndices(a, axis, "argsort",
                        [](const auto *values, std::uint32_t *out, std::int64_t n) {
                          // Sorting positions rather than values, with a stable sort, keeps ties
                          // in their original order: [3, 1, NaN, 1] gives [1, 3, 0, 2].
                          std::iota(out, out + n, 0u);
                          std::stable_sort(out, out + n, [&](std::uint32_t x, std::uint32_t y) {
                            return lessNanLast(values[x], values[y]);
                          });
                        });
}

Array argpartition(const Array &a, std::int64_t kth, int axis) {
  const std::int64_t extent = a.shape(normalizeAxis(axis, a.ndim(), "argpartition"));
  // An axis of length zero has no valid kth, so it throws here for every value.
  if (kth < -extent || kth >= extent) {
    throw ArrayError("argpartition: kth " + std::to_string(kth) +
                     " out of range for axis of size " + std::to_string(extent));
  }
  // Negative kth counts from the end: -1 on an axis of 5 becomes 4.
  const std::int64_t k = kth < 0 ? kth + extent : kth;
  return perLineIndices(
      a, axis, "argpartition", [k](const auto *values, std::uint32_t *out, std::int64_t n) {
        // Afterwards out[k] is the position a full sort would put there, with nothing greater
        // before it and nothing smaller after it; neither side is itself sorted.
        std::iota(out, out + n, 0u);
        // Ties broken by index: a total order, so the result is the same on every run.
        std::nth_element(out, out + k, out + n, [&](std::uint32_t x, std::uint32_t y) {
          return lessNanLast(values[x], values[y]) || (!lessNanLast(values[y], values[x]) && x < y);
        });
      });
}

Array cumsum(const Array &a, int axis) {
  const int at = normalizeAxis(axis, a.ndim(), "cumsum");
  // The result has this type, not that of `a`: small integers and bool are summed as int64.
  const DType compute = isFloating(a.dtype()) ? DType::float32 : DType::int64;
  const std::vector<int> order = axisToEnd(at, a.ndim());
  // The sums overwrite their input, so the lines need storage of their own.
  Array lines = copy(astype(transpose(a, order), compute));
  const std::int64_t extent = a.shape(at);
  const std::int64_t rows = extent == 0 ? 0 : lines.size() / extent;
  visitDType(compute, [&]<class T>() {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, std::int64_t>) {
      T *values = lines.mutableData<T>();
      parallelFor(rows, detail::grainFor(extent), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
          T *line = values + row * extent;
          // Each element needs the finished sum before it, so only separate lines run in parallel.
          // [3, 1, 2] becomes [3, 4, 6].
          for (std::int64_t i = 1; i < extent; ++i) {
            if constexpr (std::is_integral_v<T>) {
              // Unsigned addition wraps on overflow, where signed addition would be undefined
              // behaviour.
              line[i] = static_cast<T>(static_cast<std::uint64_t>(line[i]) +
                                       static_cast<std::uint64_t>(line[i - 1]));
            } else {
              line[i] += line[i - 1];
            }
          }
        }
      });
    }
  });
  return transpose(lines, inverse(order)).contiguous();
}

} // namespace nd
