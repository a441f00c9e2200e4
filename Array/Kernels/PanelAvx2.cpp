// Six rows by two vectors per block, over each half of the panel in turn: 12 accumulators, two
// panel vectors and one broadcast value fill the sixteen registers. The row loops are unrolled
// by pragma: left to itself, GCC keeps the accumulators' array in memory and stores every one
// of them on every step.

#include "Array/Kernels/PanelKernels.h"

#include "Array/Kernels/Avx2Lanes.h"

namespace nd::kernels {
namespace {

constexpr int blockRows = 6;
constexpr std::int64_t lanes = 8;
constexpr std::int64_t halfWidth = panelWidth / 2;

// Masked loads and stores are slow on some cores: full vectors take plain ones.
template <bool Full> inline __m256 load(const float *p, __m256i mask) {
  return Full ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
}
template <bool Full> inline void store(float *p, __m256i mask, __m256 value) {
  if constexpr (Full) {
    _mm256_storeu_ps(p, value);
  } else {
    _mm256_maskstore_ps(p, mask, value);
  }
}

// Rows [0, R) against the 16 columns of `panel` (a half panel, rows panelWidth apart).
template <int R, bool Full>
void block(const float *a, std::int64_t lda, const float *panel, std::int64_t depth, float *c,
           std::int64_t ldc, __m256i low, __m256i high, bool accumulate, const float *start) {
  __m256 lo[R];
  __m256 hi[R];
  const __m256 startLow = start ? load<Full>(start, low) : _mm256_setzero_ps();
  const __m256 startHigh = start ? load<Full>(start + lanes, high) : _mm256_setzero_ps();
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    lo[r] = accumulate ? load<Full>(c + r * ldc, low) : startLow;
    hi[r] = accumulate ? load<Full>(c + r * ldc + lanes, high) : startHigh;
  }
  for (std::int64_t k = 0; k < depth; ++k) {
    const __m256 b0 = _mm256_loadu_ps(panel + k * panelWidth);
    const __m256 b1 = _mm256_loadu_ps(panel + k * panelWidth + lanes);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 x = _mm256_broadcast_ss(a + r * lda + k);
      lo[r] = _mm256_fmadd_ps(x, b0, lo[r]);
      hi[r] = _mm256_fmadd_ps(x, b1, hi[r]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    store<Full>(c + r * ldc, low, lo[r]);
    store<Full>(c + r * ldc + lanes, high, hi[r]);
  }
}

using Block = void (*)(const float *, std::int64_t, const float *, std::int64_t, float *,
                       std::int64_t, __m256i, __m256i, bool, const float *);

template <bool Full>
constexpr Block blocks[blockRows] = {block<1, Full>, block<2, Full>, block<3, Full>,
                                     block<4, Full>, block<5, Full>, block<6, Full>};

void panelProduct(const float *a, std::int64_t lda, std::int64_t rows, const float *panel,
                  std::int64_t depth, float *c, std::int64_t ldc, std::int64_t columns,
                  bool accumulate, const float *start) {
  for (std::int64_t j0 = 0; j0 < panelWidth && j0 < columns; j0 += halfWidth) {
    const std::int64_t remaining = columns - j0;
    const __m256i low = laneMask(remaining);
    const __m256i high = laneMask(remaining - lanes);
    const Block *table = remaining >= halfWidth ? blocks<true> : blocks<false>;
    for (std::int64_t r = 0; r < rows; r += blockRows) {
      const std::int64_t count = rows - r < blockRows ? rows - r : blockRows;
      table[count - 1](a + r * lda, lda, panel + j0, depth, c + r * ldc + j0, ldc, low, high,
                       accumulate, start ? start + j0 : nullptr);
    }
  }
}

void packTransposed(const float *w, std::int64_t ldw, std::int64_t columns, std::int64_t depth,
                    float *panel) {
  for (std::int64_t j0 = 0; j0 < panelWidth; j0 += lanes) {
    for (std::int64_t k0 = 0; k0 < depth; k0 += lanes) {
      const __m256i mask = laneMask(depth - k0);
      __m256 r[8];
      for (int i = 0; i < 8; ++i) {
        r[i] = j0 + i < columns ? _mm256_maskload_ps(w + (j0 + i) * ldw + k0, mask)
                                : _mm256_setzero_ps();
      }
      transpose8(r);
      const std::int64_t steps = depth - k0 < lanes ? depth - k0 : lanes;
      for (std::int64_t i = 0; i < steps; ++i) {
        _mm256_storeu_ps(panel + (k0 + i) * panelWidth + j0, r[i]);
      }
    }
  }
}

} // namespace

const PanelKernels &avx2PanelKernels() {
  static constexpr PanelKernels table{panelProduct, packTransposed};
  return table;
}

} // namespace nd::kernels
