/*
 * Builds constant arrays, integer ranges and upper triangles, and copies or converts existing
 * arrays. The constant makers end in the three-argument full, which converts its value with astype
 * before filling. copy, and astype when the dtype changes, allocate a result and hand it to
 * detail::copyInto, and triu edits such a copy. copyInto resolves both element types at run time,
 * then either walks the last two axes in tiles or goes through runs in row-major order, splitting
 * the work with parallelFor.
 */
#include "Array/Ops.h"

#include "Array/Detail/Broadcast.h"
#include "Array/Detail/Convert.h"
#include "Array/Detail/Strided.h"
#include "Array/ThreadPool.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

namespace nd {

Array zeros(const Shape &shape, DType dtype) {
  return full(shape, Array(0), dtype);
}

Array ones(const Shape &shape, DType dtype) {
  return full(shape, Array(1), dtype);
}

Array full(const Shape &shape, const Array &value) {
  return full(shape, value, value.dtype());
}

Array full(const Shape &shape, const Array &value, DType dtype) {
  if (value.size() != 1) {
    throw ArrayError("full: value has " + std::to_string(value.size()) + " elements, not 1");
  }
  // Converting before the fill applies the usual element rules once: an int32 300 filled into
  // uint8 wraps to 44. The workers then share a single plain T.
  const Array converted = astype(value, dtype);
  Array result = Array::allocate(shape, dtype);
  visitDType(dtype, [&]<class T>() {
    const T fill = converted.item<T>();
    T *out = result.mutableData<T>();
    parallelFor(result.size(), detail::parallelGrain, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) {
        out[i] = fill;
      }
    });
  });
  return result;
}

Array arange(std::int64_t start, std::int64_t stop, std::int64_t step, DType dtype) {
  if (step == 0) {
    throw ArrayError("arange: step must not be 0");
  }
  // The sign test gives an empty result when step points away from stop. Otherwise the division
  // rounds up, so stop stays excluded: 0 to 10 by 3 gives (10 + 3 - 1) / 3 = 4 values (0, 3, 6,
  // 9), and 10 to 0 by -3 gives (-10 - 3 + 1) / -3 = 4 (10, 7, 4, 1).
  const std::int64_t span = stop - start;
  const std::int64_t count =
      (span > 0) == (step > 0) && span != 0 ? (span + step - (step > 0 ? 1 : -1)) / step : 0;
  Array result = Array::allocate({count}, dtype);
  visitDType(dtype, [&]<class T>() {
    T *out = result.mutableData<T>();
    for (std::int64_t i = 0; i < count; ++i) {
      // Each value is computed from its index in int64 and converted last, so rounding in a 16-bit
      // float dtype does not build up along the range.
      out[i] = detail::convertValue<T>(start + i * step);
    }
  });
  return result;
}

Array arange(std::int64_t stop, DType dtype) {
  return arange(0, stop, 1, dtype);
}

Array triu(const Array &a, std::int64_t k) {
  if (a.ndim() < 2) {
    throw ArrayError("triu: needs at least 2 dimensions, got " + formatShape(a.shape()));
  }
  // The clearing below writes in place, so it needs a fresh array. It also addresses the copy as
  // dense row-major matrices from the start of its storage, without consulting strides or offset.
  Array result = copy(a);
  const std::int64_t rows = a.shape(-2);
  const std::int64_t columns = a.shape(-1);
  // Leading axes are flattened into a count of matrices; the test avoids dividing by zero when a
  // matrix has no elements.
  const std::int64_t matrices = rows * columns == 0 ? 0 : a.size() / (rows * columns);
  const auto item = static_cast<std::int64_t>(a.itemSize());
  std::byte *out = result.storage()->mutableData();
  for (std::int64_t m = 0; m < matrices; ++m) {
    for (std::int64_t r = 0; r < rows; ++r) {
      // Columns below r + k are cleared; all-zero bytes are 0 in every dtype.
      const std::int64_t clear = std::clamp<std::int64_t>(r + k, 0, columns);
      // With 4 columns and k = 1, row 2 loses its first 3 entries and row 3 all 4. With k = -1,
      // row 0 clamps to 0 and keeps everything.
      std::fill_n(out + ((m * rows + r) * columns) * item, clear * item, std::byte{0});
    }
  }
  return result;
}

Array copy(const Array &a) {
  Array result = Array::allocate(a.shape(), a.dtype());
  detail::copyInto(result, a);
  return result;
}

// A matching dtype returns the input itself with no new allocation, so code that intends to write
// into the result must use copy instead.
Array astype(const Array &a, DType dtype) {
  if (a.dtype() == dtype) {
    return a;
  }
  Array result = Array::allocate(a.shape(), dtype);
  detail::copyInto(result, a);
  return result;
}

namespace detail {
namespace {

// A transposing copy: the source steps through memory faster along the second-last axis than
// along the last. Walking the last two axes in 16 x 16 tiles keeps both sides in cache (larger
// tiles thrash the cache sets when the extents are powers of two).
template <class S, class D> void copyTiles(D *out, const S *in, const StridedLayout<2> &layout) {
  constexpr std::int64_t tile = 16;
  const std::size_t dims = layout.shape.size();
  const std::int64_t rows = layout.shape[dims - 2];
  const std::int64_t columns = layout.shape[dims - 1];
  const std::int64_t rowTiles = (rows + tile - 1) / tile;
  const std::int64_t columnTiles = (columns + tile - 1) / tile;
  // Needs nonzero extents, which copyInto ensures by returning early for empty arrays.
  const std::int64_t outer = elementCount(layout.shape) / (rows * columns);
  const std::int64_t outRow = layout.strides[0][dims - 2];
  const std::int64_t outColumn = layout.strides[0][dims - 1];
  const std::int64_t inRow = layout.strides[1][dims - 2];
  const std::int64_t inColumn = layout.strides[1][dims - 1];
  // One task is one tile of one outer matrix, numbered row-major, so a chunk may start in the
  // middle of a matrix. The grain is 32768 / 256 = 128 tiles.
  parallelFor(outer * rowTiles * columnTiles, grainFor(tile * tile),
              [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t task = begin; task < end; ++task) {
                  // Offsets of the outer index, from its digits over the leading axes.
                  std::int64_t rest = task / (rowTiles * columnTiles);
                  std::int64_t outOffset = 0;
                  std::int64_t inOffset = 0;
                  for (std::size_t axis = dims - 2; axis-- > 0;) {
                    const std::int64_t digit = rest % layout.shape[axis];
                    rest /= layout.shape[axis];
                    outOffset += digit * layout.strides[0][axis];
                    inOffset += digit * layout.strides[1][axis];
                  }
                  // For 40 x 20 matrices there are 3 x 2 tiles, so task 9 is in outer matrix 1, at
                  // tile row 9 / 2 % 3 = 1 and tile column 9 % 2 = 1. It covers rows 16 to 31 and
                  // columns 16 to 19, cut short by the min below.
                  const std::int64_t firstRow = task / columnTiles % rowTiles * tile;
                  const std::int64_t firstColumn = task % columnTiles * tile;
                  const std::int64_t lastRow = std::min(rows, firstRow + tile);
                  const std::int64_t lastColumn = std::min(columns, firstColumn + tile);
                  for (std::int64_t r = firstRow; r < lastRow; ++r) {
                    for (std::int64_t c = firstColumn; c < lastColumn; ++c) {
                      out[outOffset + r * outRow + c * outColumn] =
                          convertValue<D>(in[inOffset + r * inRow + c * inColumn]);
                    }
                  }
                }
              });
}

} // namespace

// Shapes must match exactly; nothing is broadcast here, so a caller stretches the source
// beforehand.
void copyInto(const Array &destination, const Array &source) {
  if (destination.shape() != source.shape()) {
    throw ArrayError("copy: shapes " + formatShape(destination.shape()) + " and " +
                     formatShape(source.shape()) + " differ");
  }
  if (source.size() == 0) {
    return;
  }
  std::byte *base = destination.storage()->mutableData();
  visitDType(source.dtype(), [&]<class S>() {
    visitDType(destination.dtype(), [&]<class D>() {
      const auto *in = reinterpret_cast<const S *>(source.rawData());
      // The offset counts elements, not bytes, so it is added after the cast to D.
      D *out = reinterpret_cast<D *>(base) + destination.offset();
      // Merging can leave fewer axes than the arrays have: two dense [2, 3] arrays become one run
      // of 6 with unit strides. The tests below therefore use the layout's axes.
      const StridedLayout<2> layout(source.shape(), {&destination.strides(), &source.strides()});
      const std::size_t dims = layout.shape.size();
      // A transposed [3, 4] array has shape [4, 3] and strides 1 and 4, so it takes the tiled
      // path. Taking absolute values compares step lengths even for negative strides.
      if (dims >= 2 &&
          std::abs(layout.strides[1][dims - 2]) < std::abs(layout.strides[1][dims - 1])) {
        copyTiles(out, in, layout);
        return;
      }
      parallelFor(source.size(), parallelGrain, [&](std::int64_t begin, std::int64_t end) {
        forEachRun(layout, begin, end, [&](auto offsets, std::int64_t n, auto strides) {
          D *o = out + offsets[0];
          const S *x = in + offsets[1];
          if (strides[0] == 1 && strides[1] == 1) {
            if constexpr (std::is_same_v<S, D>) {
              std::copy_n(x, n, o);
            } else {
              // Unit strides let the compiler vectorise the conversion.
              for (std::int64_t i = 0; i < n; ++i) {
                o[i] = convertValue<D>(x[i]);
              }
            }
            return;
          }
          // Handles the remaining strides, including 0, where one source element is repeated along
          // the run.
          for (std::int64_t i = 0; i < n; ++i) {
            o[i * strides[0]] = convertValue<D>(x[i * strides[1]]);
          }
        });
      });
    });
  });
}
} // namespace detail

} // namespace nd
