// Plain scalar loops: the definition every vector path is tested against.

#include "Array/Detail/Convert.h"
#include "Array/Kernels/Kernels.h"

namespace nd::kernels {
namespace {

// Writes the dot product of row r of x and row n of w to y[r * ldy + n]. Weights are converted to
// float one at a time, so a single loop serves each storage type.
template <class W>
void dotRows(const float *x, std::int64_t ldx, int rows, const W *w, std::int64_t ldw,
             std::int64_t count, std::int64_t depth, float *y, std::int64_t ldy, bool accumulate) {
  for (std::int64_t n = 0; n < count; ++n) {
    for (int r = 0; r < rows; ++r) {
      float sum = 0.0f;
      for (std::int64_t k = 0; k < depth; ++k) {
        sum += x[r * ldx + k] * detail::toFloat(w[n * ldw + k]);
      }
      float &out = y[r * ldy + n];
      // The products are summed from zero and the old value is added last, so y is not read unless
      // accumulating.
      out = accumulate ? out + sum : sum;
    }
  }
}

// Adds the matrix product of p and v to out, one weighted row of v at a time. It never clears out,
// so the caller must initialize it.
void accumulateRows(const float *p, std::int64_t ldp, int rows, const float *v, std::int64_t ldv,
                    std::int64_t count, std::int64_t width, float *out, std::int64_t ldo) {
  for (int r = 0; r < rows; ++r) {
    for (std::int64_t j = 0; j < count; ++j) {
      const float weight = p[r * ldp + j];
      for (std::int64_t i = 0; i < width; ++i) {
        out[r * ldo + i] += weight * v[j * ldv + i];
      }
    }
  }
}

template <class H> void widen(const H *in, float *out, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    out[i] = detail::toFloat(in[i]);
  }
}

} // namespace

const KernelTable &referenceKernels() {
  // The initializers are positional and must follow the field order of KernelTable.
  static const KernelTable table{dotRows<float>, dotRows<bfloat16>, dotRows<float16>,
                                 accumulateRows, widen<bfloat16>,   widen<float16>};
  return table;
}

} // namespace nd::kernels
