// Twelve rows by two vectors per block: 24 accumulators stay in registers while each step loads
// two panel vectors and broadcasts one value per row.

#include "Array/Kernels/PanelKernels.h"

#include "Array/Kernels/Intrinsics.h"

namespace nd::kernels {
namespace {

constexpr int blockRows = 12;

// One bit per column left, clamped at both ends because a shift by a negative count or by 32 and
// more is undefined. For 20 columns panelProduct gets 0xFFFF and 0xF; for 10, the second call sees
// -6 and gives an empty mask.
inline __mmask16 columnMask(std::int64_t remaining) {
  if (remaining >= 16) {
    return __mmask16(0xFFFF);
  }
  return remaining <= 0 ? __mmask16(0) : __mmask16((1u << remaining) - 1u);
}

template <int R>
void block(const float *a, std::int64_t lda, const float *panel, std::int64_t depth, float *c,
           std::int64_t ldc, __mmask16 low, __mmask16 high, bool accumulate, const float *start) {
  __m512 lo[R];
  __m512 hi[R];
  // One start row serves all R rows. Masked-out lanes are not read, so start and c need only the
  // product's own columns.
  const __m512 startLow = start ? _mm512_maskz_loadu_ps(low, start) : _mm512_setzero_ps();
  const __m512 startHigh = start ? _mm512_maskz_loadu_ps(high, start + 16) : _mm512_setzero_ps();
  for (int r = 0; r < R; ++r) {
    lo[r] = accumulate ? _mm512_maskz_loadu_ps(low, c + r * ldc) : startLow;
    hi[r] = accumulate ? _mm512_maskz_loadu_ps(high, c + r * ldc + 16) : startHigh;
  }
  for (std::int64_t k = 0; k < depth; ++k) {
    // Loaded without a mask, since a panel row has panelWidth elements even when the product has
    // fewer columns. The surplus lanes are computed and then dropped by the masked stores.
    const __m512 b0 = _mm512_loadu_ps(panel + k * panelWidth);
    const __m512 b1 = _mm512_loadu_ps(panel + k * panelWidth + 16);
    for (int r = 0; r < R; ++r) {
      const __m512 x = _mm512_set1_ps(a[r * lda + k]);
      lo[r] = _mm512_fmadd_ps(x, b0, lo[r]);
      hi[r] = _mm512_fmadd_ps(x, b1, hi[r]);
    }
  }
  for (int r = 0; r < R; ++r) {
    _mm512_mask_storeu_ps(c + r * ldc, low, lo[r]);
    _mm512_mask_storeu_ps(c + r * ldc + 16, high, hi[r]);
  }
}

// r[i][j] ← r[j][i]: pairs of rows, then pairs of pairs, then lanes of 128 bits.
inline void transpose16(__m512 (&r)[16]) {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    for (int h = 0; h < 2; ++h) {
      // After this stage r[0] to r[3] hold, for input rows 0 to 3, columns q, q + 4, q + 8 and q +
      // 12 in their four 128-bit lanes.
      const __m512d a = _mm512_castps_pd(t[i + h]);
      const __m512d b = _mm512_castps_pd(t[i + h + 2]);
      r[i + 2 * h] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, b));
      r[i + 2 * h + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, b));
    }
  }
  for (int i = 0; i < 16; i += 8) {
    for (int q = 0; q < 4; ++q) {
      // 0x88 takes lanes 0 and 2 of each operand, 0xDD lanes 1 and 3. So t[q] has columns q and q
      // + 8 of eight rows, and t[q + 4] has columns q + 4 and q + 12; the last loop repeats the
      // split to join all sixteen rows.
      t[i + q] = _mm512_shuffle_f32x4(r[i + q], r[i + q + 4], 0x88);
      t[i + q + 4] = _mm512_shuffle_f32x4(r[i + q], r[i + q + 4], 0xDD);
    }
  }
  for (int q = 0; q < 8; ++q) {
    r[q] = _mm512_shuffle_f32x4(t[q], t[q + 8], 0x88);
    r[q + 8] = _mm512_shuffle_f32x4(t[q], t[q + 8], 0xDD);
  }
}

using Block = void (*)(const float *, std::int64_t, const float *, std::int64_t, float *,
                       std::int64_t, __mmask16, __mmask16, bool, const float *);

// Entry i handles i + 1 rows, so the order must follow the row count.
constexpr Block blocks[blockRows] = {block<1>, block<2>, block<3>, block<4>,  block<5>,  block<6>,
                                     block<7>, block<8>, block<9>, block<10>, block<11>, block<12>};

void panelProduct(const float *a, std::int64_t lda, std::int64_t rows, const float *panel,
                  std::int64_t depth, float *c, std::int64_t ldc, std::int64_t columns,
                  bool accumulate, const float *start) {
  const __mmask16 low = columnMask(columns);
  const __mmask16 high = columnMask(columns - 16);
  for (std::int64_t r = 0; r < rows; r += blockRows) {
    // 30 rows run as blocks of 12, 12 and 6.
    const std::int64_t count = rows - r < blockRows ? rows - r : blockRows;
    blocks[count - 1](a + r * lda, lda, panel, depth, c + r * ldc, ldc, low, high, accumulate,
                      start);
  }
}

void packTransposed(const float *w, std::int64_t ldw, std::int64_t columns, std::int64_t depth,
                    float *panel) {
  for (std::int64_t j0 = 0; j0 < panelWidth; j0 += 16) {
    for (std::int64_t k0 = 0; k0 < depth; k0 += 16) {
      const __mmask16 mask = columnMask(depth - k0);
      __m512 r[16];
      for (int i = 0; i < 16; ++i) {
        // Rows at or past `columns` are never read; zeros stand in and become the panel's zero
        // columns. With 20 columns, the second half loads four rows and fills twelve.
        r[i] = j0 + i < columns ? _mm512_maskz_loadu_ps(mask, w + (j0 + i) * ldw + k0)
                                : _mm512_setzero_ps();
      }
      transpose16(r);
      // Stops at depth so that nothing is written past the panel's last row: a depth of 40 stores
      // 16, 16 and 8 rows.
      const std::int64_t steps = depth - k0 < 16 ? depth - k0 : 16;
      for (std::int64_t i = 0; i < steps; ++i) {
        _mm512_storeu_ps(panel + (k0 + i) * panelWidth + j0, r[i]);
      }
    }
  }
}

} // namespace

const PanelKernels &avx512PanelKernels() {
  static constexpr PanelKernels table{panelProduct, packTransposed};
  return table;
}

} // namespace nd::kernels
