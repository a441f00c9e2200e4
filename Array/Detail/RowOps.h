#pragma once

// Row arithmetic that a fused operation shares with the plain ones, so that both give the same
// bits. Internal to the library.

#include "Array/Detail/Convert.h"

#include <cmath>
#include <cstdint>

namespace nd::detail {

// Σ x[i]² in sixteen interleaved lanes, added up in a fixed order.
float sumOfSquares(const float *x, std::int64_t n);

// out = in / sqrt(mean(in²) + eps) · weight over one row of `width`.
template <class W>
void rmsNormRow(const float *in, float *out, std::int64_t width, const W *weight, float eps) {
  const float inverse = 1.0f / std::sqrt(sumOfSquares(in, width) / static_cast<float>(width) + eps);
  for (std::int64_t i = 0; i < width; ++i) {
    out[i] = in[i] * inverse * toFloat(weight[i]);
  }
}

// A rotary table row: element j at values[j * step].
struct TableRow {
  const float *values;
  std::int64_t step;
  float operator[](std::int64_t j) const { return values[j * step]; }
};

// Rotates the first `dims` entries of one row: out[j] = x[j]·c[j] − x[j + h]·s[j] and
// out[j + h] = x[j + h]·c[j + h] + x[j]·s[j + h], which is x·cos + rotateHalf(x)·sin; the rest
// of the row's `width` is copied.
void rotateRow(const float *in, float *out, std::int64_t width, std::int64_t dims, TableRow c,
               TableRow s);

} // namespace nd::detail
