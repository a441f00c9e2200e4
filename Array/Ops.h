#pragma once

// Operations on arrays: free functions in families of overloads. Every operation is eager and
// returns a new array (or a view sharing its input's storage, where noted); inputs never change.
//
// Axes may be negative and count from the end. Binary operations broadcast with the usual rules:
// shapes are aligned at their last axis and an extent of 1 stretches to the other's extent.
// Dtypes: see promoteTypes (Array/DType.h); floating results are float32.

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

} // namespace nd
