// AVX2/FMA quantized kernels (the build's baseline). Codes are widened to float32 in registers
// and multiplied with the float32 activations, so precision is that of a float dot product.

#include "Array/Kernels/QuantizedKernels.h"

#include <immintrin.h>

namespace nd::kernels {
namespace {

// 8 bits: x as it is. 4 bits: each run of 16 reordered to [even elements, odd elements], the
// order in which the low and the high nibbles of 8 bytes come out.
void prepare(const PackedFormat &format, RowInput &input) {
  if (format.bits == 8) {
    input.values = input.x;
    return;
  }
  for (std::int64_t run = 0; run < format.columns; run += 16) {
    const __m256 first = _mm256_loadu_ps(input.x + run);
    const __m256 second = _mm256_loadu_ps(input.x + run + 8);
    // Within each 128-bit half: [first 0 2, second 0 2] and [first 1 3, second 1 3].
    const __m256d even = _mm256_castps_pd(_mm256_shuffle_ps(first, second, 0x88));
    const __m256d odd = _mm256_castps_pd(_mm256_shuffle_ps(first, second, 0xDD));
    _mm256_storeu_ps(input.scratch + run, _mm256_castpd_ps(_mm256_permute4x64_pd(even, 0xD8)));
    _mm256_storeu_ps(input.scratch + run + 8, _mm256_castpd_ps(_mm256_permute4x64_pd(odd, 0xD8)));
  }
  input.values = input.scratch;
}

// 8 bytes widened to 32-bit lanes, and as float32.
__m256i bytes8(const std::uint8_t *bytes) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes)));
}
__m256 codes8(const std::uint8_t *bytes) {
  return _mm256_cvtepi32_ps(bytes8(bytes));
}

float horizontalSum(__m256 v) {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

// Four accumulators per group, so that consecutive FMAs do not wait on each other.
float rowDot8(const PackedFormat &format, const std::uint8_t *row, const float *scales,
              const float *x) {
  __m256 total = _mm256_setzero_ps();
  const int group = format.groupSize;
  for (std::int64_t start = 0; start < format.columns; start += group) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    for (std::int64_t k = start; k < start + group; k += 32) {
      acc0 = _mm256_fmadd_ps(codes8(row + k), _mm256_loadu_ps(x + k), acc0);
      acc1 = _mm256_fmadd_ps(codes8(row + k + 8), _mm256_loadu_ps(x + k + 8), acc1);
      acc2 = _mm256_fmadd_ps(codes8(row + k + 16), _mm256_loadu_ps(x + k + 16), acc2);
      acc3 = _mm256_fmadd_ps(codes8(row + k + 24), _mm256_loadu_ps(x + k + 24), acc3);
    }
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
    total = _mm256_fmadd_ps(sum, _mm256_set1_ps(scales[start / group]), total);
  }
  return horizontalSum(total);
}

float rowDot4(const PackedFormat &format, const std::uint8_t *row, const float *scales,
              const float *x) {
  __m256 total = _mm256_setzero_ps();
  const __m256i nibble = _mm256_set1_epi32(0x0F);
  const int group = format.groupSize;
  for (std::int64_t start = 0; start < format.columns; start += group) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    for (std::int64_t k = start; k < start + group; k += 32) {
      const __m256i first = bytes8(row + k / 2);
      const __m256i second = bytes8(row + k / 2 + 8);
      acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(first, nibble)),
                             _mm256_loadu_ps(x + k), acc0);
      acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(first, 4)),
                             _mm256_loadu_ps(x + k + 8), acc1);
      acc2 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(second, nibble)),
                             _mm256_loadu_ps(x + k + 16), acc2);
      acc3 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(second, 4)),
                             _mm256_loadu_ps(x + k + 24), acc3);
    }
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
    total = _mm256_fmadd_ps(sum, _mm256_set1_ps(scales[start / group]), total);
  }
  return horizontalSum(total);
}

void rowDots(const PackedFormat &format, const std::uint8_t *rows, const float *scales,
             const float *biases, int count, const RowInput &input, float *out) {
  const std::int64_t groups = format.columns / format.groupSize;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t *row = rows + i * packedRowBytes(format);
    out[i] = format.bits == 8 ? rowDot8(format, row, scales + i * groups, input.values)
                              : rowDot4(format, row, scales + i * groups, input.values);
    if (biases != nullptr) {
      out[i] += biasShare(biases + i * groups, input.groupSums, groups);
    }
  }
}

// Rows rows of c, all 32 columns, from 4 accumulators per row.
template <int Rows>
void panelRows(const float *a, std::int64_t lda, const float *b, std::int64_t depth, float *c,
               std::int64_t ldc, int columns, bool accumulate) {
  __m256 acc[Rows][4];
  for (int r = 0; r < Rows; ++r) {
    for (int j = 0; j < 4; ++j) {
      acc[r][j] = _mm256_setzero_ps();
    }
  }
  for (std::int64_t k = 0; k < depth; ++k) {
    const float *bk = b + k * panelColumns;
    const __m256 b0 = _mm256_loadu_ps(bk);
    const __m256 b1 = _mm256_loadu_ps(bk + 8);
    const __m256 b2 = _mm256_loadu_ps(bk + 16);
    const __m256 b3 = _mm256_loadu_ps(bk + 24);
    for (int r = 0; r < Rows; ++r) {
      const __m256 ak = _mm256_broadcast_ss(a + r * lda + k);
      acc[r][0] = _mm256_fmadd_ps(ak, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(ak, b1, acc[r][1]);
      acc[r][2] = _mm256_fmadd_ps(ak, b2, acc[r][2]);
      acc[r][3] = _mm256_fmadd_ps(ak, b3, acc[r][3]);
    }
  }
  for (int r = 0; r < Rows; ++r) {
    alignas(32) float sums[panelColumns];
    for (int j = 0; j < 4; ++j) {
      _mm256_store_ps(sums + 8 * j, acc[r][j]);
    }
    float *target = c + r * ldc;
    for (int n = 0; n < columns; ++n) {
      target[n] = accumulate ? target[n] + sums[n] : sums[n];
    }
  }
}

void gemmPanel(const float *a, std::int64_t lda, const float *b, std::int64_t depth, float *c,
               std::int64_t ldc, std::int64_t rows, int columns, bool accumulate) {
  std::int64_t m = 0;
  for (; m + 3 <= rows; m += 3) {
    panelRows<3>(a + m * lda, lda, b, depth, c + m * ldc, ldc, columns, accumulate);
  }
  if (rows - m == 2) {
    panelRows<2>(a + m * lda, lda, b, depth, c + m * ldc, ldc, columns, accumulate);
  } else if (rows - m == 1) {
    panelRows<1>(a + m * lda, lda, b, depth, c + m * ldc, ldc, columns, accumulate);
  }
}

} // namespace

const QuantizedKernels &avx2QuantizedKernels() {
  static constexpr QuantizedKernels kernels{isAffine8Or4Bits, prepare, rowDots, gemmPanel};
  return kernels;
}

} // namespace nd::kernels
