#pragma once

// The inner loops that have one implementation per instruction set, behind one table. Internal
// to the library: operations call kernels(), tests compare the tables of every path.

#include "Array/DType.h"
#include "Array/Kernels/KernelPath.h"

#include <cstdint>

namespace nd::kernels {

// y[r, n] = Σ_k x[r, k] · w[n, k] (plus y[r, n] when accumulating) for r < rows and n < count:
// up to four activation rows against `count` weight rows of `depth` elements. Rows of x, w and y
// start ldx, ldw and ldy elements apart; w is float32, bfloat16 or float16 and is widened in
// registers. rows is 1 to 4.
template <class W>
using DotRows = void (*)(const float *x, std::int64_t ldx, int rows, const W *w, std::int64_t ldw,
                         std::int64_t count, std::int64_t depth, float *y, std::int64_t ldy,
                         bool accumulate);

// out[r, :width] += Σ_j p[r, j] · v[j, :width] for r < rows and j < count. rows is 1 to 4.
using AccumulateRows = void (*)(const float *p, std::int64_t ldp, int rows, const float *v,
                                std::int64_t ldv, std::int64_t count, std::int64_t width,
                                float *out, std::int64_t ldo);

// out[i] = float(in[i]) for i < count.
template <class H> using Widen = void (*)(const H *in, float *out, std::int64_t count);

struct KernelTable {
  DotRows<float> dotRowsF32;
  DotRows<bfloat16> dotRowsBF16;
  DotRows<float16> dotRowsF16;
  AccumulateRows accumulateRows;
  Widen<bfloat16> widenBF16;
  Widen<float16> widenF16;
};

// The table of the current path (see setKernelPath).
const KernelTable &kernels();

// Each path's table. Only call those of availableKernelPaths().
const KernelTable &kernelsFor(KernelPath path);

const KernelTable &referenceKernels();
const KernelTable &avx2Kernels();
const KernelTable &avx512Kernels();

// Typed access for code templated on the weight type.
template <class W> DotRows<W> dotRows(const KernelTable &table);
template <> inline DotRows<float> dotRows<float>(const KernelTable &table) {
  return table.dotRowsF32;
}
template <> inline DotRows<bfloat16> dotRows<bfloat16>(const KernelTable &table) {
  return table.dotRowsBF16;
}
template <> inline DotRows<float16> dotRows<float16>(const KernelTable &table) {
  return table.dotRowsF16;
}

} // namespace nd::kernels
