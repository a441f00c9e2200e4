#pragma once

// Operations on arrays: free functions in families of overloads. Every operation is eager and
// returns a new array (or a view sharing its input's storage, where noted); inputs never change.
//
// Axes may be negative and count from the end. Binary operations broadcast with the usual rules:
// shapes are aligned at their last axis and an extent of 1 stretches to the other's extent.
// Dtypes: see promoteTypes (Array/DType.h); floating results are float32.

#include "Array/Activations.h"
#include "Array/Array.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace nd {

// ---- Creation

// An array of `shape` filled with 0 / 1.
Array zeros(const Shape &shape, DType dtype = DType::float32);
Array ones(const Shape &shape, DType dtype = DType::float32);
// An array of `shape` filled with the one-element `value`, in value's dtype or in `dtype`.
Array full(const Shape &shape, const Array &value);
Array full(const Shape &shape, const Array &value, DType dtype);
// start, start + step, ... up to but excluding stop, as `dtype`.
Array arange(std::int64_t start, std::int64_t stop, std::int64_t step = 1,
             DType dtype = DType::int32);
Array arange(std::int64_t stop, DType dtype = DType::int32);
// The last two axes' upper triangle from diagonal k up (k = 1: strictly above); zeros below.
Array triu(const Array &a, std::int64_t k = 0);
// A contiguous copy.
Array copy(const Array &a);
// The elements converted to `dtype` (a itself when it already has it). Floats round to nearest
// even; float to integer truncates toward zero, saturates and maps NaN to 0; to bool is != 0.
Array astype(const Array &a, DType dtype);

// ---- Element-wise
//
// Arithmetic (add, subtract, multiply, negative, abs, square, maximum, minimum, clip) is done in
// promoteTypes of the inputs; integers wrap on overflow. divide, power and the math functions
// always compute and return float32. Comparisons compare in the promoted type and return bool.
// maximum, minimum and clip propagate NaN.

// The shape two operands broadcast to. Throws naming `operation` when they do not.
Shape broadcastShapes(const Shape &a, const Shape &b, const char *operation = "broadcast");

Array add(const Array &a, const Array &b);
Array subtract(const Array &a, const Array &b);
Array multiply(const Array &a, const Array &b);
// a / b in float32, IEEE rules for division by zero.
Array divide(const Array &a, const Array &b);
// a^b in float32 (std::pow).
Array power(const Array &a, const Array &b);
Array maximum(const Array &a, const Array &b);
Array minimum(const Array &a, const Array &b);
// minimum(maximum(a, low), high).
Array clip(const Array &a, const Array &low, const Array &high);

Array negative(const Array &a);
Array abs(const Array &a);
Array square(const Array &a);
// 1 / a, exp, natural log, square root, sine, cosine, tanh, the error function, 1 / (1 + e^-a).
Array reciprocal(const Array &a);
Array exp(const Array &a);
Array log(const Array &a);
Array sqrt(const Array &a);
Array sin(const Array &a);
Array cos(const Array &a);
Array tanh(const Array &a);
Array erf(const Array &a);
Array sigmoid(const Array &a);

// Element-wise comparisons, giving bool.
Array equal(const Array &a, const Array &b);
Array notEqual(const Array &a, const Array &b);
Array less(const Array &a, const Array &b);
Array lessEqual(const Array &a, const Array &b);
Array greater(const Array &a, const Array &b);
Array greaterEqual(const Array &a, const Array &b);

// Logic on truth values (non-zero is true), giving bool.
Array logicalAnd(const Array &a, const Array &b);
Array logicalOr(const Array &a, const Array &b);
Array logicalNot(const Array &a);

// a where condition is true, else b; all three broadcast. The dtype is a's when a and b share
// one, else promoteTypes.
Array where(const Array &condition, const Array &a, const Array &b);

Array operator+(const Array &a, const Array &b);
Array operator-(const Array &a, const Array &b);
Array operator*(const Array &a, const Array &b);
Array operator/(const Array &a, const Array &b);
Array operator-(const Array &a);

// ---- Structural
//
// Views share their input's storage: transpose, expandDims, squeeze, split, slice, broadcastTo,
// reverse, slidingWindows, and reshape of contiguous data. The others copy.

// The same elements in row-major order at `shape`; one extent may be -1 and is inferred.
Array reshape(const Array &a, Shape shape);
// The axes permuted: result axis i is a's axis axes[i]. Without axes: reversed.
Array transpose(const Array &a, const std::vector<int> &axes);
Array transpose(const Array &a);
// A new axis of extent 1 at `axis` (counted in the result, -1 is last).
Array expandDims(const Array &a, int axis);
// `axis`, which must have extent 1, removed; without an axis every extent-1 axis goes.
Array squeeze(const Array &a, int axis);
Array squeeze(const Array &a);
// The arrays joined along an existing axis; all other extents must agree. The dtype is the
// common one (promoteTypes over differing dtypes).
Array concatenate(const std::vector<Array> &arrays, int axis);
// The arrays, of one shape, joined along a new axis.
Array stack(const std::vector<Array> &arrays, int axis = 0);
// `parts` equal consecutive pieces along `axis`, which must divide evenly.
std::vector<Array> split(const Array &a, std::int64_t parts, int axis);
// Elements start, start + step, ... before stop along `axis`. Negative start and stop count from
// the end; both are clamped to the axis, as in Python. step must be positive.
Array slice(const Array &a, int axis, std::int64_t start, std::int64_t stop, std::int64_t step = 1);
// The same for every axis at once (one entry per axis; steps default to 1).
Array slice(const Array &a, const std::vector<std::int64_t> &start,
            const std::vector<std::int64_t> &stop, const std::vector<std::int64_t> &steps = {});
// a seen at `shape` under the broadcasting rules (a stride-0 view).
Array broadcastTo(const Array &a, const Shape &shape);
// Widths (before, after) per axis, one pair for every axis.
using PadWidths = std::vector<std::pair<std::int64_t, std::int64_t>>;
// a surrounded by `value`.
Array pad(const Array &a, const PadWidths &widths, const Array &value = Array(0.0f));
// a with its first and last elements along each axis repeated outwards. An empty axis cannot
// be padded this way.
Array padEdge(const Array &a, const PadWidths &widths);
// The elements in reverse order along `axis`.
Array reverse(const Array &a, int axis);
// Windows of `length` elements every `hop` elements along the last axis: [..., T] becomes
// [..., 1 + (T - length) / hop, length]. Needs T >= length.
Array slidingWindows(const Array &a, std::int64_t length, std::int64_t hop);

// ---- Indexing
//
// Indices are any integer dtype. Every index is checked: one outside [0, extent) (negative ones
// included) throws instead of reading or writing out of bounds.

// The slices of `a` at `indices` along `axis`: the result's shape is a's with that axis replaced
// by the indices' shape (embedding lookup: take(table, ids, 0)).
Array take(const Array &a, const Array &indices, int axis);
// out[..., j, ...] = a[..., indices[..., j, ...], ...] along `axis`; indices have a's number of
// axes and broadcast against a on the others.
Array takeAlongAxis(const Array &a, const Array &indices, int axis);
// A copy of `a` with out[..., indices[..., j, ...], ...] = values[..., j, ...] along `axis`.
// indices broadcast against a on the other axes, values against the indices. Where an index
// repeats along the axis, the value written last (highest j) stays.
Array putAlongAxis(const Array &a, const Array &indices, const Array &values, int axis);
// Indices (uint32) that sort `axis` ascending; stable, so equal values keep their order. NaN
// sorts last.
Array argsort(const Array &a, int axis = -1);
// Indices (uint32) that place the kth smallest element (same order as argsort) at position kth
// along `axis`, smaller or equal ones before it and larger or equal ones after. A negative kth
// counts from the end.
Array argpartition(const Array &a, std::int64_t kth, int axis = -1);
// Inclusive running sums along `axis`: float32 for floating input, int64 for integers and bool.
Array cumsum(const Array &a, int axis);

// ---- Reductions
//
// Over all axes, one axis or a list of axes (an empty list reduces nothing); keepdims leaves
// the reduced axes in place with extent 1. Floating input gives float32 (accumulated in float32
// in a fixed order, whatever the thread count); sum of integers or bool gives int64; max and min
// keep integer dtypes and propagate NaN; mean and variance give float32.

Array sum(const Array &a, bool keepdims = false);
Array sum(const Array &a, int axis, bool keepdims = false);
Array sum(const Array &a, const std::vector<int> &axes, bool keepdims = false);
Array mean(const Array &a, bool keepdims = false);
Array mean(const Array &a, int axis, bool keepdims = false);
Array mean(const Array &a, const std::vector<int> &axes, bool keepdims = false);
// Population variance: the mean of the squared deviations from the mean.
Array variance(const Array &a, bool keepdims = false);
Array variance(const Array &a, int axis, bool keepdims = false);
Array variance(const Array &a, const std::vector<int> &axes, bool keepdims = false);
// max and min of an empty reduction throw.
Array max(const Array &a, bool keepdims = false);
Array max(const Array &a, int axis, bool keepdims = false);
Array max(const Array &a, const std::vector<int> &axes, bool keepdims = false);
Array min(const Array &a, bool keepdims = false);
Array min(const Array &a, int axis, bool keepdims = false);
Array min(const Array &a, const std::vector<int> &axes, bool keepdims = false);
// Index (uint32) of the largest / smallest element along `axis`, or in the flattened array.
// Ties give the lowest index. NaN counts as -infinity in argmax and +infinity in argmin, so an
// all-NaN line gives 0. An empty axis throws.
Array argmax(const Array &a, bool keepdims = false);
Array argmax(const Array &a, int axis, bool keepdims = false);
Array argmin(const Array &a, bool keepdims = false);
Array argmin(const Array &a, int axis, bool keepdims = false);

} // namespace nd
