// AVX2 + FMA + F16C versions of the kernels: eight lanes, scalar tails.

#include "Array/Detail/Convert.h"
#include "Array/Kernels/Kernels.h"

#include <immintrin.h>

namespace nd::kernels {
namespace {

// Bytes ahead of each weight row's reads to prefetch: rows are often a page or two long, too
// short for the hardware prefetcher to ramp up on its own.
constexpr int prefetchDistance = 1024;

// These overloads let one template body serve all three weight types; the loads accept unaligned
// pointers.
inline __m256 load8(const float *p) {
  return _mm256_loadu_ps(p);
}
inline __m256 load8(const bfloat16 *p) {
  // bfloat16 is the top half of a float32: widen and shift.
  const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  // For example 0x3F80 becomes 0x3F800000, which is 1.0f.
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
}
inline __m256 load8(const float16 *p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

inline float horizontalSum(__m256 v) {
  // Halves the vector three times: lanes 1 to 8 become 6, 8, 10, 12, then 16 and 20 in the low
  // lanes, then 36.
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// R activation rows against N weight rows, all accumulators in registers.
template <int R, int N, class W>
void dotBlock(const float *x, std::int64_t ldx, const W *w, std::int64_t ldw, std::int64_t depth,
              float *y, std::int64_t ldy, bool accumulate) {
  __m256 acc[R][N];
  for (int r = 0; r < R; ++r) {
    for (int n = 0; n < N; ++n) {
      acc[r][n] = _mm256_setzero_ps();
    }
  }
  std::int64_t k = 0;
  // A depth of 19 takes two vector steps and leaves k at 16, with three elements for the scalar
  // tail.
  for (; k + 8 <= depth; k += 8) {
    __m256 wv[N];
    for (int n = 0; n < N; ++n) {
      // The address may lie past the end of the weights; a prefetch is only a hint and does not
      // fault. The cast comes before the addition because the distance is in bytes, not elements.
      _mm_prefetch(reinterpret_cast<const char *>(w + n * ldw + k) + prefetchDistance, _MM_HINT_T0);
      // Weights are loaded and widened once per step, then shared by all R activation rows.
      wv[n] = load8(w + n * ldw + k);
    }
    for (int r = 0; r < R; ++r) {
      const __m256 xv = _mm256_loadu_ps(x + r * ldx + k);
      for (int n = 0; n < N; ++n) {
        acc[r][n] = _mm256_fmadd_ps(xv, wv[n], acc[r][n]);
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int n = 0; n < N; ++n) {
      float sum = horizontalSum(acc[r][n]);
      for (std::int64_t t = k; t < depth; ++t) {
        sum += x[r * ldx + t] * detail::toFloat(w[n * ldw + t]);
      }
      float &out = y[r * ldy + n];
      // Without accumulate the old value is not read, so y may be uninitialised; a depth of zero
      // then stores 0.
      out = accumulate ? out + sum : sum;
    }
  }
}

// The largest block, two rows by four, uses 8 accumulators, 4 weight vectors and 1 activation
// vector, 13 of the 16 registers. Four by four would need 16 for the accumulators alone.
template <int R, class W>
void dotRowsFixed(const float *x, std::int64_t ldx, const W *w, std::int64_t ldw,
                  std::int64_t count, std::int64_t depth, float *y, std::int64_t ldy,
                  bool accumulate) {
  // Sixteen registers: four weight rows for one or two activation rows, two for more.
  constexpr int N = R <= 2 ? 4 : 2;
  std::int64_t n = 0;
  // Seven weight rows with N = 4 run as one block of four and three single rows.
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
  // Turns the run-time row count into a template argument. Anything other than 1, 2 or 3 is
  // handled as four rows, so callers must pass 1 to 4.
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

// V vectors of eight output columns for R rows stay in registers over all j.
template <int R, int V>
void accumulateColumns(const float *p, std::int64_t ldp, const float *v, std::int64_t ldv,
                       std::int64_t count, float *out, std::int64_t ldo) {
  __m256 acc[R][V];
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < V; ++c) {
      // Starting from the current output makes this an addition to `out`, which must therefore
      // hold valid values beforehand.
      acc[r][c] = _mm256_loadu_ps(out + r * ldo + 8 * c);
    }
  }
  for (std::int64_t j = 0; j < count; ++j) {
    __m256 vv[V];
    for (int c = 0; c < V; ++c) {
      vv[c] = _mm256_loadu_ps(v + j * ldv + 8 * c);
    }
    for (int r = 0; r < R; ++r) {
      // One scalar of p scales a whole row of v, so each output row gains the sum over j of
      // p[r][j] * v[j].
      const __m256 weight = _mm256_broadcast_ss(p + r * ldp + j);
      for (int c = 0; c < V; ++c) {
        acc[r][c] = _mm256_fmadd_ps(weight, vv[c], acc[r][c]);
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < V; ++c) {
      _mm256_storeu_ps(out + r * ldo + 8 * c, acc[r][c]);
    }
  }
}

template <int R>
void accumulateRowsFixed(const float *p, std::int64_t ldp, const float *v, std::int64_t ldv,
                         std::int64_t count, std::int64_t width, float *out, std::int64_t ldo) {
  std::int64_t i = 0;
  // A width of 29 is covered by one pass of 16 columns, one of 8 and a scalar tail of 5.
  for (; i + 16 <= width; i += 16) {
    accumulateColumns<R, 2>(p, ldp, v + i, ldv, count, out + i, ldo);
  }
  for (; i + 8 <= width; i += 8) {
    accumulateColumns<R, 1>(p, ldp, v + i, ldv, count, out + i, ldo);
  }
  for (int r = 0; r < R; ++r) {
    for (std::int64_t j = 0; j < count; ++j) {
      const float weight = p[r * ldp + j];
      // `i` still holds the first column the vector passes left over; when width is a multiple of
      // 8 this loop does nothing.
      for (std::int64_t t = i; t < width; ++t) {
        out[r * ldo + t] += weight * v[j * ldv + t];
      }
    }
  }
}

void accumulateRows(const float *p, std::int64_t ldp, int rows, const float *v, std::int64_t ldv,
                    std::int64_t count, std::int64_t width, float *out, std::int64_t ldo) {
  // As in dotRows, the default case means four rows.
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
  std::int64_t i = 0;
  // Stops while a full group of eight remains, so neither the load nor the store passes the end of
  // its buffer.
  for (; i + 8 <= count; i += 8) {
    _mm256_storeu_ps(out + i, load8(in + i));
  }
  for (; i < count; ++i) {
    out[i] = detail::toFloat(in[i]);
  }
}

} // namespace

const KernelTable &avx2Kernels() {
  // The entries are positional, so their order must match the table's declaration. Calling them
  // requires a processor with AVX2, FMA and F16C.
  static const KernelTable table{dotRows<float>, dotRows<bfloat16>, dotRows<float16>,
                                 accumulateRows, widen<bfloat16>,   widen<float16>};
  return table;
}

} // namespace nd::kernels
