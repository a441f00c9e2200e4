/*
 * Normalises the last axis of floating arrays by root mean square or by mean and variance, with
 * optional per-feature scale and shift. The public functions check their input, prepare the
 * parameters as plain pointers and hand a row function to forEachRow, which converts x to float32
 * and runs the rows in parallel. Each row is computed on its own by one call, so how rows are
 * divided among threads does not affect its sums.
 */
#include "Array/Fast.h"

#include "Array/Detail/Convert.h"
#include "Array/Detail/RowOps.h"
#include "Array/Ops.h"
#include "Array/ThreadPool.h"

#include <cmath>
#include <string>

namespace nd {
namespace {

// Sums in sixteen interleaved lanes, added up in a fixed order: the compiler vectorises it
// without reordering anything, so every machine gets the same bits.
constexpr int lanes = 16;

float laneTotal(const float (&partial)[lanes]) {
  float total = 0.0f;
  for (const float value : partial) {
    total += value;
  }
  return total;
}

// Whole blocks of 16 fill the lanes and the rest goes to the first lanes: for n = 20, elements 16
// to 19 are added to lanes 0 to 3. An empty row gives 0.
float sum(const float *x, std::int64_t n) {
  float partial[lanes] = {};
  std::int64_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    for (int l = 0; l < lanes; ++l) {
      partial[l] += x[i + l];
    }
  }
  for (int l = 0; i < n; ++i, ++l) {
    partial[l] += x[i];
  }
  return laneTotal(partial);
}

// Needs the finished mean, so it is a second pass over the row, with the same lane layout as sum.
float sumOfSquaredDeviations(const float *x, std::int64_t n, float mean) {
  float partial[lanes] = {};
  std::int64_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    for (int l = 0; l < lanes; ++l) {
      const float d = x[i + l] - mean;
      partial[l] += d * d;
    }
  }
  for (int l = 0; i < n; ++i, ++l) {
    const float d = x[i] - mean;
    partial[l] += d * d;
  }
  return laneTotal(partial);
}

// An array without axes is refused because the callers go on to read x.shape(-1).
void checkInput(const char *operation, const Array &x) {
  if (!isFloating(x.dtype()) || x.ndim() == 0) {
    throw ArrayError(std::string(operation) + ": expected a floating array with axes, got " +
                     std::string(dtypeName(x.dtype())) + " " + formatShape(x.shape()));
  }
}

// A float32 contiguous copy of a per-feature parameter [D], checked against x.
Array featureVector(const char *operation, const char *name, const Array &p, const Array &x) {
  if (!isFloating(p.dtype()) || p.ndim() != 1 || p.shape(0) != x.shape(-1)) {
    throw ArrayError(std::string(operation) + ": " + name + " " + formatShape(p.shape()) +
                     " does not match the last axis of " + formatShape(x.shape()));
  }
  return astype(p, DType::float32).contiguous();
}

// Calls normalise(in, out) for every row of the last axis, rows spread over the pool.
template <class Row> Array forEachRow(const Array &x, const Row &normalise) {
  const Array input = astype(x, DType::float32).contiguous();
  Array out = Array::allocate(x.shape(), DType::float32);
  const std::int64_t width = x.shape(-1);
  // Must come before the divisions by width, which is 0 when the last axis is empty.
  if (out.size() == 0) {
    return out;
  }
  const std::int64_t rows = out.size() / width;
  const float *in = input.data<float>();
  float *o = out.mutableData<float>();
  // The grain aims at about 16384 elements: width 768 gives 21 rows, and wider rows than 16384
  // give 1. `normalise` runs on several threads at once, so it must write only to its own output
  // row.
  parallelFor(rows, std::max<std::int64_t>(1, (1 << 14) / width),
              [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t r = begin; r < end; ++r) {
                  normalise(in + r * width, o + r * width);
                }
              });
  return out;
}

// weight and bias go together: only weight is tested for null, so a non-null weight needs a
// non-null bias.
Array layerNormWith(const Array &x, const float *weight, const float *bias, float eps) {
  const std::int64_t width = x.shape(-1);
  return forEachRow(x, [&](const float *in, float *out) {
    const float mean = sum(in, width) / static_cast<float>(width);
    const float variance = sumOfSquaredDeviations(in, width, mean) / static_cast<float>(width);
    // With a positive eps, a constant row of variance 0 still has a finite factor. For the row [1,
    // 3] and eps 0, the mean is 2, the variance 1 and the result [-1, 1].
    const float inverse = 1.0f / std::sqrt(variance + eps);
    for (std::int64_t i = 0; i < width; ++i) {
      const float normalised = (in[i] - mean) * inverse;
      out[i] = weight == nullptr ? normalised : normalised * weight[i] + bias[i];
    }
  });
}

} // namespace

float detail::sumOfSquares(const float *x, std::int64_t n) {
  float partial[lanes] = {};
  std::int64_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    for (int l = 0; l < lanes; ++l) {
      partial[l] += x[i + l] * x[i + l];
    }
  }
  for (int l = 0; i < n; ++i, ++l) {
    partial[l] += x[i] * x[i];
  }
  return laneTotal(partial);
}

Array rmsNorm(const Array &x, const Array &weight, float eps) {
  checkInput("rmsNorm", x);
  const std::int64_t width = x.shape(-1);
  // Generic over the scale's element type, so the bfloat16 and float32 paths share one row loop.
  const auto normalise = [&]<class W>(const W *scale) {
    return forEachRow(
        x, [&](const float *in, float *out) { detail::rmsNormRow(in, out, width, scale, eps); });
  };
  // Models keep their norms in bfloat16: widening as the row is read saves a copy per call.
  if (weight.dtype() == DType::bfloat16 && weight.isContiguous() && weight.ndim() == 1 &&
      weight.shape(0) == width) {
    // This path bypasses featureVector, so the condition above repeats its shape test and also
    // demands contiguity, as the row code gets a bare pointer. A bfloat16 weight of the wrong
    // shape falls through and throws below.
    return normalise(weight.data<bfloat16>());
  }
  const Array w = featureVector("rmsNorm", "weight", weight, x);
  return normalise(w.data<float>());
}

Array layerNorm(const Array &x, float eps) {
  checkInput("layerNorm", x);
  return layerNormWith(x, nullptr, nullptr, eps);
}

// checkInput has to run first, since featureVector compares against the last axis of x. w and b
// stay in scope while the rows read their pointers.
Array layerNorm(const Array &x, const Array &weight, const Array &bias, float eps) {
  checkInput("layerNorm", x);
  const Array w = featureVector("layerNorm", "weight", weight, x);
  const Array b = featureVector("layerNorm", "bias", bias, x);
  return layerNormWith(x, w.data<float>(), b.data<float>(), eps);
}

} // namespace nd
