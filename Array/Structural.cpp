/*
 * Rearranges, cuts, joins and pads arrays, mostly by computing a new shape, strides and offset
 * over the same storage, so that a result shares its elements with the input. Joining and padding
 * instead allocate a result and copy each input into a window of it. Both kinds rest on the same
 * two helpers, `view` and `window`, which check nothing, so the public functions validate axes,
 * extents and widths first.
 */
#include "Array/Ops.h"

#include "Array/Detail/Broadcast.h"

#include <algorithm>
#include <numeric>
#include <string>

namespace nd {
namespace {

using detail::normalizeAxis;

// Shares the storage of `a`. The caller must make sure that every index within `shape` lands
// inside it.
Array view(const Array &a, Shape shape, Strides strides, std::int64_t offset) {
  return Array(a.storage(), std::move(shape), std::move(strides), offset, a.dtype());
}

std::int64_t checkedSum(std::int64_t a, std::int64_t b, const char *operation) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    throw ArrayError(std::string(operation) + ": size overflows");
  }
  return sum;
}

// The view [start, start + count) of `a` along `axis`, without checks.
Array window(const Array &a, int axis, std::int64_t start, std::int64_t count) {
  // Only the offset and one extent change: start 2 on an axis of stride 4 moves the offset by 8.
  Shape shape = a.shape();
  shape[static_cast<std::size_t>(axis)] = count;
  return view(a, std::move(shape), a.strides(),
              a.offset() + start * a.strides()[static_cast<std::size_t>(axis)]);
}

// Has to run before paddedShape and interior, which index `widths` by axis without a check.
void checkWidths(const Array &a, const PadWidths &widths, const char *operation) {
  if (widths.size() != static_cast<std::size_t>(a.ndim())) {
    throw ArrayError(std::string(operation) + ": " + std::to_string(widths.size()) +
                     " widths for " + std::to_string(a.ndim()) + " dimensions");
  }
  for (const auto &[before, after] : widths) {
    if (before < 0 || after < 0) {
      throw ArrayError(std::string(operation) + ": negative width");
    }
  }
}

Shape paddedShape(const Array &a, const PadWidths &widths, const char *operation) {
  Shape shape = a.shape();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // Extent 3 with widths {1, 2} gives 6.
    shape[i] =
        checkedSum(checkedSum(shape[i], widths[i].first, operation), widths[i].second, operation);
  }
  return shape;
}

// The interior of a padded array: a's extents at offset `before` on every axis.
Array interior(const Array &padded, const Array &a, const PadWidths &widths) {
  // Each pass narrows one axis and keeps the number of axes, so the axis numbers stay valid. The
  // result still refers to the storage of `padded`, so copying into it fills the padded array.
  Array inside = padded;
  for (int axis = 0; axis < a.ndim(); ++axis) {
    inside = window(inside, axis, widths[static_cast<std::size_t>(axis)].first, a.shape(axis));
  }
  return inside;
}

} // namespace

Array reshape(const Array &a, Shape shape) {
  std::int64_t known = 1;
  std::size_t inferred = shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The first -1 is the extent to infer; `inferred` equal to the number of axes means none was
    // found yet. A second -1 falls through to the error below.
    if (shape[i] == -1 && inferred == shape.size()) {
      inferred = i;
    } else if (shape[i] < 0) {
      throw ArrayError("reshape: bad target " + formatShape(shape));
    } else if (__builtin_mul_overflow(known, shape[i], &known)) {
      throw ArrayError("reshape: size overflows");
    }
  }
  // Kept for the error message, because the inferred extent overwrites the -1.
  const Shape requested = shape;
  if (inferred != shape.size()) {
    // For 12 elements and {3, -1}, `known` is 3 and the extent becomes 4; {5, -1} leaves a
    // remainder of 2 and throws. A zero among the other extents also throws, and the test keeps it
    // from being a divisor.
    shape[inferred] = known == 0 ? 0 : a.size() / known;
    if (known == 0 || a.size() % known != 0) {
      throw ArrayError("reshape: cannot reshape " + formatShape(a.shape()) + " to " +
                       formatShape(requested));
    }
    known *= shape[inferred];
  }
  if (known != a.size()) {
    throw ArrayError("reshape: cannot reshape " + formatShape(a.shape()) + " to " +
                     formatShape(requested));
  }
  // Row-major strides are right only for elements that lie in that order without gaps, which a
  // transposed or sliced array does not offer. The offset must come from `source` too, as it may
  // differ from that of `a`.
  const Array source = a.contiguous();
  Strides strides = rowMajorStrides(shape);
  return view(source, std::move(shape), std::move(strides), source.offset());
}

Array transpose(const Array &a, const std::vector<int> &axes) {
  const auto n = static_cast<std::size_t>(a.ndim());
  std::vector<bool> seen(n, false);
  Shape shape(n);
  Strides strides(n);
  bool valid = axes.size() == n;
  // Result axis i is input axis axes[i]: {2, 0, 1} turns shape {4, 5, 6} into {6, 4, 5}. `seen`
  // catches an axis named twice, also when one name is negative, as in {0, -2} for two axes.
  for (std::size_t i = 0; valid && i < n; ++i) {
    const int axis = axes[i] < 0 ? axes[i] + a.ndim() : axes[i];
    valid = axis >= 0 && axis < a.ndim() && !seen[static_cast<std::size_t>(axis)];
    if (valid) {
      seen[static_cast<std::size_t>(axis)] = true;
      shape[i] = a.shape()[static_cast<std::size_t>(axis)];
      strides[i] = a.strides()[static_cast<std::size_t>(axis)];
    }
  }
  if (!valid) {
    std::string list;
    for (const int axis : axes) {
      list += (list.empty() ? "" : ", ") + std::to_string(axis);
    }
    throw ArrayError("transpose: axes [" + list + "] are not a permutation of " +
                     std::to_string(n) + " axes");
  }
  return view(a, std::move(shape), std::move(strides), a.offset());
}

Array transpose(const Array &a) {
  std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
  // Counting up from the back gives the reversed order, {2, 1, 0} for three axes.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes);
}

Array expandDims(const Array &a, int axis) {
  // One more position than `a` has axes, since the new axis may also go behind the last.
  const int at = normalizeAxis(axis, a.ndim() + 1, "expandDims");
  Shape shape = a.shape();
  Strides strides = a.strides();
  const auto position = static_cast<std::size_t>(at);
  // An axis of extent 1 is only ever indexed at 0, so its stride moves nothing. This value keeps
  // the row-major pattern: shape {2, 3} with strides {3, 1}, expanded at 0, gets strides {6, 3,
  // 1}.
  const std::int64_t stride = at < a.ndim() ? shape[position] * strides[position] : std::int64_t{1};
  shape.insert(shape.begin() + at, 1);
  strides.insert(strides.begin() + at, stride);
  return view(a, std::move(shape), std::move(strides), a.offset());
}

Array squeeze(const Array &a, int axis) {
  const int at = normalizeAxis(axis, a.ndim(), "squeeze");
  if (a.shape(at) != 1) {
    throw ArrayError("squeeze: axis " + std::to_string(axis) + " has extent " +
                     std::to_string(a.shape(at)) + ", not 1");
  }
  Shape shape = a.shape();
  Strides strides = a.strides();
  shape.erase(shape.begin() + at);
  strides.erase(strides.begin() + at);
  return view(a, std::move(shape), std::move(strides), a.offset());
}

Array squeeze(const Array &a) {
  // Axes of extent 0 stay, so an empty array remains empty; if every extent is 1, the result has
  // no axes.
  Shape shape;
  Strides strides;
  for (int axis = 0; axis < a.ndim(); ++axis) {
    if (a.shape(axis) != 1) {
      shape.push_back(a.shape(axis));
      strides.push_back(a.strides()[static_cast<std::size_t>(axis)]);
    }
  }
  return view(a, std::move(shape), std::move(strides), a.offset());
}

Array concatenate(const std::vector<Array> &arrays, int axis) {
  if (arrays.empty()) {
    throw ArrayError("concatenate: no arrays");
  }
  const Array &first = arrays.front();
  const int at = normalizeAxis(axis, first.ndim(), "concatenate");
  Shape shape = first.shape();
  // Zero on the joined axis in both shapes lets one comparison cover all the other axes. It is
  // also the start of the sum taken after the checks.
  shape[static_cast<std::size_t>(at)] = 0;
  DType dtype = first.dtype();
  for (const Array &a : arrays) {
    Shape other = a.shape();
    // With a different number of axes `at` might be out of range here; the shapes then differ
    // anyway and the comparison throws.
    if (other.size() == shape.size()) {
      other[static_cast<std::size_t>(at)] = 0;
    }
    if (other != shape) {
      throw ArrayError("concatenate: shapes " + formatShape(first.shape()) + " and " +
                       formatShape(a.shape()) + " differ outside axis " + std::to_string(axis));
    }
    if (a.dtype() != dtype) {
      dtype = promoteTypes(dtype, a.dtype());
    }
  }
  for (const Array &a : arrays) {
    shape[static_cast<std::size_t>(at)] =
        checkedSum(shape[static_cast<std::size_t>(at)], a.shape(at), "concatenate");
  }
  Array result = Array::allocate(shape, dtype);
  std::int64_t start = 0;
  // Arrays of extent 2 and 3 on the joined axis land at 0 and 2 of a result of extent 5.
  for (const Array &a : arrays) {
    detail::copyInto(window(result, at, start, a.shape(at)), a);
    start += a.shape(at);
  }
  return result;
}

Array stack(const std::vector<Array> &arrays, int axis) {
  if (arrays.empty()) {
    throw ArrayError("stack: no arrays");
  }
  const int at = normalizeAxis(axis, arrays.front().ndim() + 1, "stack");
  std::vector<Array> expanded;
  expanded.reserve(arrays.size());
  for (const Array &a : arrays) {
    // Checked before expanding, so that the message shows the caller's shapes without the added
    // axis.
    if (a.shape() != arrays.front().shape()) {
      throw ArrayError("stack: shapes " + formatShape(arrays.front().shape()) + " and " +
                       formatShape(a.shape()) + " differ");
    }
    expanded.push_back(expandDims(a, at));
  }
  return concatenate(expanded, at);
}

std::vector<Array> split(const Array &a, std::int64_t parts, int axis) {
  const int at = normalizeAxis(axis, a.ndim(), "split");
  const std::int64_t extent = a.shape(at);
  // Testing `parts` first keeps zero from being a divisor. Extent 6 in 3 parts gives windows at 0,
  // 2 and 4; an empty axis gives `parts` empty pieces.
  if (parts <= 0 || extent % parts != 0) {
    throw ArrayError("split: axis of size " + std::to_string(extent) + " does not split into " +
                     std::to_string(parts) + " equal parts");
  }
  std::vector<Array> pieces;
  const std::int64_t length = extent / parts;
  for (std::int64_t i = 0; i < parts; ++i) {
    pieces.push_back(window(a, at, i * length, length));
  }
  return pieces;
}

Array slice(const Array &a, int axis, std::int64_t start, std::int64_t stop, std::int64_t step) {
  const int at = normalizeAxis(axis, a.ndim(), "slice");
  if (step <= 0) {
    throw ArrayError("slice: step must be positive");
  }
  const std::int64_t extent = a.shape(at);
  // A negative index counts from the end, and whatever is still outside is clamped: for extent 5,
  // -2 becomes 3, -9 becomes 0 and 100 becomes 5.
  const auto clamp = [extent](std::int64_t index) {
    return std::clamp<std::int64_t>(index < 0 ? index + extent : index, 0, extent);
  };
  start = clamp(start);
  stop = clamp(stop);
  // Rounds up, so a last partial step still counts: 1 to 8 by 3 takes 1, 4 and 7.
  const std::int64_t count = stop > start ? (stop - start - 1) / step + 1 : 0;
  Shape shape = a.shape();
  Strides strides = a.strides();
  const auto position = static_cast<std::size_t>(at);
  shape[position] = count;
  // Uses the stride from before it is multiplied, because `start` counts elements of `a`, not
  // steps.
  const std::int64_t offset = a.offset() + start * strides[position];
  strides[position] *= step;
  return view(a, std::move(shape), std::move(strides), offset);
}

Array slice(const Array &a, const std::vector<std::int64_t> &start,
            const std::vector<std::int64_t> &stop, const std::vector<std::int64_t> &steps) {
  const auto n = static_cast<std::size_t>(a.ndim());
  if (start.size() != n || stop.size() != n || (!steps.empty() && steps.size() != n)) {
    throw ArrayError("slice: need one start, stop and step for each of " + std::to_string(n) +
                     " dimensions");
  }
  Array result = a;
  for (std::size_t i = 0; i < n; ++i) {
    result = slice(result, static_cast<int>(i), start[i], stop[i], steps.empty() ? 1 : steps[i]);
  }
  return result;
}

Array broadcastTo(const Array &a, const Shape &shape) {
  bool fits = a.shape().size() <= shape.size();
  for (std::size_t i = 0; fits && i < a.shape().size(); ++i) {
    const std::int64_t extent = a.shape()[i];
    // Shapes are aligned at their last axes: {3, 1} against {2, 3, 4} compares 3 with 3 and
    // stretches 1 to 4.
    fits = extent == 1 || extent == shape[shape.size() - a.shape().size() + i];
  }
  if (!fits) {
    throw ArrayError("broadcastTo: cannot broadcast " + formatShape(a.shape()) + " to " +
                     formatShape(shape));
  }
  elementCount(shape);
  return detail::broadcastView(a, shape);
}

Array pad(const Array &a, const PadWidths &widths, const Array &value) {
  checkWidths(a, widths, "pad");
  // The fill covers the interior as well, which the copy then overwrites.
  Array result = full(paddedShape(a, widths, "pad"), value, a.dtype());
  detail::copyInto(interior(result, a, widths), a);
  return result;
}

Array padEdge(const Array &a, const PadWidths &widths) {
  checkWidths(a, widths, "padEdge");
  Array result = Array::allocate(paddedShape(a, widths, "padEdge"), a.dtype());
  detail::copyInto(interior(result, a, widths), a);
  // Axis by axis, repeat the edge slice outwards. Axes done earlier are already full, later
  // ones are taken at their interior only, so nothing unwritten is read.
  for (int axis = 0; axis < a.ndim(); ++axis) {
    const auto [before, after] = widths[static_cast<std::size_t>(axis)];
    const std::int64_t extent = a.shape(axis);
    // Comes before the check for an empty axis, so such an axis is accepted as long as it is not
    // padded.
    if (before + after == 0) {
      continue;
    }
    if (extent == 0) {
      throw ArrayError("padEdge: cannot pad the empty axis " + std::to_string(axis));
    }
    // With a 2 by 2 array and widths of 1, axis 0 fills rows 0 and 3 in the middle columns only.
    // Axis 1 then copies whole columns, which fills the corners.
    Array done = result;
    for (int later = axis + 1; later < a.ndim(); ++later) {
      done = window(done, later, widths[static_cast<std::size_t>(later)].first, a.shape(later));
    }
    const auto fill = [&](std::int64_t start, std::int64_t count, std::int64_t edge) {
      const Array target = window(done, axis, start, count);
      detail::copyInto(target, broadcastTo(window(done, axis, edge, 1), target.shape()));
    };
    // The interior spans [before, before + extent), so its first and last slices are the sources.
    // Extent 3 with widths {2, 1} fills 0 and 1 from slice 2, and 5 from slice 4. A width of 0
    // gives an empty target.
    fill(0, before, before);
    fill(before + extent, after, before + extent - 1);
  }
  return result;
}

Array reverse(const Array &a, int axis) {
  const int at = normalizeAxis(axis, a.ndim(), "reverse");
  const auto position = static_cast<std::size_t>(at);
  // An empty axis has no last element to start from; the offset below would move backwards.
  if (a.shape(at) == 0) {
    return a;
  }
  Strides strides = a.strides();
  // Starts at the last element and walks back: extent 4 and stride 2 add 6 to the offset, and the
  // stride becomes -2.
  const std::int64_t offset = a.offset() + (a.shape(at) - 1) * strides[position];
  strides[position] = -strides[position];
  return view(a, a.shape(), std::move(strides), offset);
}

Array slidingWindows(const Array &a, std::int64_t length, std::int64_t hop) {
  if (a.ndim() == 0 || length <= 0 || hop <= 0) {
    throw ArrayError("slidingWindows: needs an axis, a positive length and a positive hop");
  }
  const std::int64_t extent = a.shape(-1);
  if (extent < length) {
    throw ArrayError("slidingWindows: window of " + std::to_string(length) +
                     " longer than the axis of " + std::to_string(extent));
  }
  Shape shape = a.shape();
  Strides strides = a.strides();
  const std::int64_t stride = strides.back();
  // Only full windows count: extent 11, length 4 and hop 3 give 3 windows, at 0, 3 and 6, and the
  // last element is left out.
  shape.back() = 1 + (extent - length) / hop;
  // The old last axis now steps from window to window, and the appended one walks inside a window
  // with the original stride. When `hop` is smaller than `length`, neighbouring windows share
  // elements in storage.
  strides.back() = hop * stride;
  shape.push_back(length);
  strides.push_back(stride);
  return view(a, std::move(shape), std::move(strides), a.offset());
}

} // namespace nd
