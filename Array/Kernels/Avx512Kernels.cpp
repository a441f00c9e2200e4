// AVX-512 versions of the kernels: sixteen lanes, masked tails. Only entered after the CPU check
// in KernelPath.cpp.

#include "Array/Kernels/Kernels.h"

#include "Array/Kernels/Intrinsics.h"

namespace nd::kernels {
namespace {

inline __mmask16 tailMask(std::int64_t remaining) {
  return remaining >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << remaining) - 1u);
}

inline __m512 load16(const float *p, __mmask16 mask) {
  return _mm512_maskz_loadu_ps(mask, p);
}
inline __m512 load16(const bfloat16 *p, __mmask16 mask) {
  // bfloat16 is the top half of a float32: widen and shift.
  const __m256i bits = _mm256_maskz_loadu_epi16(mask, p);
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}
inline __m512 load16(const float16 *p, __mmask16 mask) {
  return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, p));
}

// R activation rows against N weight rows, all accumulators in registers. Two vectors of each
// row per step: a whole cache line of 16-bit weights, so enough reads are in flight to keep one
// core streaming.
template <int R, int N, class W>
void dotBlock(const float *x, std::int64_t ldx, const W *w, std::int64_t ldw, std::int64_t depth,
              float *y, std::int64_t ldy, bool accumulate) {
  __m512 acc[R][N];
  for (int r = 0; r < R; ++r) {
    for (int n = 0; n < N; ++n) {
      acc[r][n] = _mm512_setzero_ps();
    }
  }
  std::int64_t k = 0;
  for (; k + 32 <= depth; k += 32) {
    __m512 lo[N], hi[N];
    for (int n = 0; n < N; ++n) {
      const W *row = w + n * ldw + k;
      // The same place in the next block of rows: rows are a page or two long, too short for the
      // hardware prefetcher to ramp up on its own.
      _mm_prefetch(reinterpret_cast<const char *>(row + N * ldw), _MM_HINT_T0);
      lo[n] = load16(row, 0xFFFF);
      hi[n] = load16(row + 16, 0xFFFF);
    }
    for (int r = 0; r < R; ++r) {
      const __m512 xlo = _mm512_loadu_ps(x + r * ldx + k);
      const __m512 xhi = _mm512_loadu_ps(x + r * ldx + k + 16);
      for (int n = 0; n < N; ++n) {
        acc[r][n] = _mm512_fmadd_ps(xlo, lo[n], acc[r][n]);
        acc[r][n] = _mm512_fmadd_ps(xhi, hi[n], acc[r][n]);
      }
    }
  }
  for (; k < depth; k += 16) {
    const __mmask16 mask = tailMask(depth - k);
    __m512 wv[N];
    for (int n = 0; n < N; ++n) {
      wv[n] = load16(w + n * ldw + k, mask);
    }
    for (int r = 0; r < R; ++r) {
      const __m512 xv = _mm512_maskz_loadu_ps(mask, x + r * ldx + k);
      for (int n = 0; n < N; ++n) {
        acc[r][n] = _mm512_fmadd_ps(xv, wv[n], acc[r][n]);
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int n = 0; n < N; ++n) {
      const float sum = _mm512_reduce_add_ps(acc[r][n]);
      float &out = y[r * ldy + n];
      out = accumulate ? out + sum : sum;
    }
  }
}

template <int R, class W>
void dotRowsFixed(const float *x, std::int64_t ldx, const W *w, std::int64_t ldw,
                  std::int64_t count, std::int64_t depth, float *y, std::int64_t ldy,
                  bool accumulate) {
  constexpr int N = 4;
  std::int64_t n = 0;
  for (; n + N <= count; n += N) {
    dotBlock<R, N>(x, ldx, w + n * ldw, ldw, depth, y + n, ldy, accumulate);
  }
  for (; n < count; ++n) {
    dotBlock<R, 1>(x, ldx, w + n * ldw, ldw, depth, y + n, ldy, accumulate);
  }
}

template <class W>
void dotRows(const float *x, std::int64_t ldx, int rows, const W *w, std::int64_t ldw,
             std::int64_t count, std::int64_t depth, float *y, std::int64_t ldy, bool accumulate) {
  switch (rows) {
  case 1:
    return dotRowsFixed<1>(x, ldx, w, ldw, count, depth, y, ldy, accumulate);
  case 2:
    return dotRowsFixed<2>(x, ldx, w, ldw, count, depth, y, ldy, accumulate);
  case 3:
    return dotRowsFixed<3>(x, ldx, w, ldw, count, depth, y, ldy, accumulate);
  default:
    return dotRowsFixed<4>(x, ldx, w, ldw, count, depth, y, ldy, accumulate);
  }
}

// V vectors of sixteen output columns for R rows stay in registers over all j; the last vector
// may be partial.
template <int R, int V>
void accumulateColumns(const float *p, std::int64_t ldp, const float *v, std::int64_t ldv,
                       std::int64_t count, float *out, std::int64_t ldo, __mmask16 lastMask) {
  __mmask16 masks[V];
  for (int c = 0; c < V; ++c) {
    masks[c] = c == V - 1 ? lastMask : __mmask16(0xFFFF);
  }
  __m512 acc[R][V];
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < V; ++c) {
      acc[r][c] = _mm512_maskz_loadu_ps(masks[c], out + r * ldo + 16 * c);
    }
  }
  for (std::int64_t j = 0; j < count; ++j) {
    __m512 vv[V];
    for (int c = 0; c < V; ++c) {
      vv[c] = _mm512_maskz_loadu_ps(masks[c], v + j * ldv + 16 * c);
    }
    for (int r = 0; r < R; ++r) {
      const __m512 weight = _mm512_set1_ps(p[r * ldp + j]);
      for (int c = 0; c < V; ++c) {
        acc[r][c] = _mm512_fmadd_ps(weight, vv[c], acc[r][c]);
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < V; ++c) {
      _mm512_mask_storeu_ps(out + r * ldo + 16 * c, masks[c], acc[r][c]);
    }
  }
}

template <int R>
void accumulateRowsFixed(const float *p, std::int64_t ldp, const float *v, std::int64_t ldv,
                         std::int64_t count, std::int64_t width, float *out, std::int64_t ldo) {
  std::int64_t i = 0;
  for (; i + 64 <= width; i += 64) {
    accumulateColumns<R, 4>(p, ldp, v + i, ldv, count, out + i, ldo, 0xFFFF);
  }
  for (; i < width; i += 16) {
    accumulateColumns<R, 1>(p, ldp, v + i, ldv, count, out + i, ldo, tailMask(width - i));
  }
}

void accumulateRows(const float *p, std::int64_t ldp, int rows, const float *v, std::int64_t ldv,
                    std::int64_t count, std::int64_t width, float *out, std::int64_t ldo) {
  switch (rows) {
  case 1:
    return accumulateRowsFixed<1>(p, ldp, v, ldv, count, width, out, ldo);
  case 2:
    return accumulateRowsFixed<2>(p, ldp, v, ldv, count, width, out, ldo);
  case 3:
    return accumulateRowsFixed<3>(p, ldp, v, ldv, count, width, out, ldo);
  default:
    return accumulateRowsFixed<4>(p, ldp, v, ldv, count, width, out, ldo);
  }
}

template <class H> void widen(const H *in, float *out, std::int64_t count) {
  for (std::int64_t i = 0; i < count; i += 16) {
    const __mmask16 mask = tailMask(count - i);
    _mm512_mask_storeu_ps(out + i, mask, load16(in + i, mask));
  }
}

} // namespace

const KernelTable &avx512Kernels() {
  static const KernelTable table{dotRows<float>, dotRows<bfloat16>, dotRows<float16>,
                                 accumulateRows, widen<bfloat16>,   widen<float16>};
  return table;
}

} // namespace nd::kernels
