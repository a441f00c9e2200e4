// AVX-512 quantized kernels. The row kernel widens the codes to float32 in registers and
// multiplies them with the float32 activations, so precision is that of a float dot product, as
// on the AVX2 path, at twice the width. (Integer dot products would need the activations split
// into several int8 digit planes to keep that precision, and cost more than they save.)
//
// Compiled with AVX-512 flags: see QuantizedKernels.h for what this file must not contain.

#include "Array/Kernels/QuantizedKernels.h"

#include "Array/Kernels/Intrinsics.h"

namespace nd::kernels {
namespace {

// 8 bits: x as it is. 4 bits: each run of 32 reordered to [even elements, odd elements], the
// order in which the low and the high nibbles of 16 bytes come out.
void prepare(const PackedFormat &format, RowInput &input) {
  if (format.bits == 8) {
    input.values = input.x;
    return;
  }
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  for (std::int64_t run = 0; run < format.columns; run += 32) {
    const __m512 first = _mm512_loadu_ps(input.x + run);
    const __m512 second = _mm512_loadu_ps(input.x + run + 16);
    _mm512_storeu_ps(input.scratch + run, _mm512_permutex2var_ps(first, even, second));
    _mm512_storeu_ps(input.scratch + run + 16, _mm512_permutex2var_ps(first, odd, second));
  }
  input.values = input.scratch;
}

// 16 bytes widened to 32-bit lanes.
__m512i bytes16(const std::uint8_t *bytes) {
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes)));
}

// The sum of the lanes, halving the vector each step.
float horizontalSum(__m512 v) {
  v = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, 0x4E));
  v = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, 0xB1));
  const __m128 quarter = _mm512_castps512_ps128(v);
  const __m128 pairs = _mm_add_ps(quarter, _mm_movehl_ps(quarter, quarter));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

// The codes of elements [k, k + 32) as two vectors of 16, in the order prepare left x in.
template <int Bits> void codes32(const std::uint8_t *row, std::int64_t k, __m512 codes[2]) {
  if constexpr (Bits == 8) {
    codes[0] = _mm512_cvtepi32_ps(bytes16(row + k));
    codes[1] = _mm512_cvtepi32_ps(bytes16(row + k + 16));
  } else {
    const __m512i packed = bytes16(row + k / 2);
    codes[0] = _mm512_cvtepi32_ps(_mm512_and_si512(packed, _mm512_set1_epi32(0x0F)));
    codes[1] = _mm512_cvtepi32_ps(_mm512_srli_epi32(packed, 4));
  }
}

// Adds biases[g] · groupSums[g] over the groups to the lanes of total, sixteen groups at a time.
__m512 addBiasShare(__m512 total, const float *biases, const float *groupSums,
                    std::int64_t groups) {
  for (std::int64_t g = 0; g < groups; g += 16) {
    const __mmask16 lanes =
        groups - g >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (groups - g)) - 1);
    total = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(lanes, biases + g),
                            _mm512_maskz_loadu_ps(lanes, groupSums + g), total);
  }
  return total;
}

// R consecutive packed rows against M inputs. Each code is widened once for every input and each
// load of an input serves every row: widening costs about what two inputs' multiply-adds cost,
// so M inputs together cost well under M passes. Per row and input, a group's products are summed
// in one chain of multiply-adds and scaled into the lanes' total; the biases' share and one
// horizontal sum end the row. That arithmetic is the same whatever R and M, so every input gets the
// bits it gets alone. Groups hold 32 · Steps elements.
template <int Bits, int Steps, int R, int M>
void dotRowsForInputs(const PackedFormat &format, const std::uint8_t *rows, const float *scales,
                      const float *biases, const RowInput *inputs, float *out,
                      std::int64_t outStride) {
  constexpr int group = 32 * Steps;
  const std::int64_t rowBytes = packedRowBytes(format);
  const std::int64_t groups = format.columns / group;
  __m512 totals[R][M];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int m = 0; m < M; ++m) {
      totals[r][m] = _mm512_setzero_ps();
    }
  }
  for (std::int64_t start = 0, g = 0; start < format.columns; start += group, ++g) {
    __m512 sums[R][M];
#pragma GCC unroll 4
    for (int s = 0; s < Steps; ++s) {
      const std::int64_t k = start + 32 * s;
      __m512 codes[R][2];
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        _mm_prefetch(reinterpret_cast<const char *>(rows + (r + R) * rowBytes + k * Bits / 8),
                     _MM_HINT_T0);
        codes32<Bits>(rows + r * rowBytes, k, codes[r]);
      }
#pragma GCC unroll 4
      for (int m = 0; m < M; ++m) {
        const __m512 x0 = _mm512_loadu_ps(inputs[m].values + k);
        const __m512 x1 = _mm512_loadu_ps(inputs[m].values + k + 16);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          const __m512 first = s == 0 ? _mm512_mul_ps(codes[r][0], x0)
                                      : _mm512_fmadd_ps(codes[r][0], x0, sums[r][m]);
          sums[r][m] = _mm512_fmadd_ps(codes[r][1], x1, first);
        }
      }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m512 scale = _mm512_set1_ps(scales[r * groups + g]);
#pragma GCC unroll 4
      for (int m = 0; m < M; ++m) {
        totals[r][m] = _mm512_fmadd_ps(sums[r][m], scale, totals[r][m]);
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int m = 0; m < M; ++m) {
      if (biases != nullptr) {
        totals[r][m] = addBiasShare(totals[r][m], biases + r * groups, inputs[m].groupSums, groups);
      }
      out[m * outStride + r] = horizontalSum(totals[r][m]);
    }
  }
}

// `count` rows in blocks of as many rows as the accumulators of M inputs leave registers for.
template <int Bits, int Steps, int M>
void rowsForInputs(const PackedFormat &format, const std::uint8_t *rows, const float *scales,
                   const float *biases, int count, const RowInput *inputs, float *out,
                   std::int64_t outStride) {
  constexpr int blockRows = M == 1 ? 4 : M <= 3 ? 2 : 1;
  const std::int64_t groups = format.columns / format.groupSize;
  const std::int64_t rowBytes = packedRowBytes(format);
  const auto block = [&]<int R>(int i) {
    dotRowsForInputs<Bits, Steps, R, M>(format, rows + i * rowBytes, scales + i * groups,
                                        biases != nullptr ? biases + i * groups : nullptr, inputs,
                                        out + i, outStride);
  };
  int i = 0;
  for (; i + blockRows <= count; i += blockRows) {
    block.template operator()<blockRows>(i);
  }
  // What is left: up to three rows after blocks of four, at most one after pairs.
  const int rest = count - i;
  if constexpr (blockRows == 4) {
    if (rest == 3) {
      block.template operator()<3>(i);
      return;
    }
    if (rest == 2) {
      block.template operator()<2>(i);
      return;
    }
  }
  if (rest == 1) {
    block.template operator()<1>(i);
  }
}

using Rows = void (*)(const PackedFormat &, const std::uint8_t *, const float *, const float *, int,
                      const RowInput *, float *, std::int64_t);

template <int Bits, int Steps>
constexpr Rows byInputs[maxInputsTogether] = {
    rowsForInputs<Bits, Steps, 1>, rowsForInputs<Bits, Steps, 2>, rowsForInputs<Bits, Steps, 3>,
    rowsForInputs<Bits, Steps, 4>};

// Groups of 32, 64 or 128 codes.
template <int Bits> Rows rowsFor(int groupSize, int inputCount) {
  switch (groupSize) {
  case 32:
    return byInputs<Bits, 1>[inputCount - 1];
  case 64:
    return byInputs<Bits, 2>[inputCount - 1];
  default:
    return byInputs<Bits, 4>[inputCount - 1];
  }
}

void rowDotsOfInputs(const PackedFormat &format, const std::uint8_t *rows, const float *scales,
                     const float *biases, int count, const RowInput *inputs, int inputCount,
                     float *out, std::int64_t outStride) {
  const Rows forRows = format.bits == 8 ? rowsFor<8>(format.groupSize, inputCount)
                                        : rowsFor<4>(format.groupSize, inputCount);
  forRows(format, rows, scales, biases, count, inputs, out, outStride);
}

void rowDots(const PackedFormat &format, const std::uint8_t *rows, const float *scales,
             const float *biases, int count, const RowInput &input, float *out) {
  rowDotsOfInputs(format, rows, scales, biases, count, &input, 1, out, 0);
}

// Rows rows of c, all 32 columns, from 2 accumulators per row.
template <int Rows>
void panelRows(const float *a, std::int64_t lda, const float *b, std::int64_t depth, float *c,
               std::int64_t ldc, int columns, bool accumulate) {
  __m512 acc[Rows][2];
#pragma GCC unroll 8
  for (int r = 0; r < Rows; ++r) {
    acc[r][0] = _mm512_setzero_ps();
    acc[r][1] = _mm512_setzero_ps();
  }
  for (std::int64_t k = 0; k < depth; ++k) {
    const __m512 b0 = _mm512_loadu_ps(b + k * panelColumns);
    const __m512 b1 = _mm512_loadu_ps(b + k * panelColumns + 16);
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
      const __m512 ak = _mm512_set1_ps(a[r * lda + k]);
      acc[r][0] = _mm512_fmadd_ps(ak, b0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(ak, b1, acc[r][1]);
    }
  }
  const __mmask16 first = columns >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << columns) - 1);
  const __mmask16 second = columns >= 32   ? 0xFFFF
                           : columns <= 16 ? 0
                                           : static_cast<__mmask16>((1u << (columns - 16)) - 1);
#pragma GCC unroll 8
  for (int r = 0; r < Rows; ++r) {
    float *target = c + r * ldc;
    if (accumulate) {
      acc[r][0] = _mm512_add_ps(acc[r][0], _mm512_maskz_loadu_ps(first, target));
      acc[r][1] = _mm512_add_ps(acc[r][1], _mm512_maskz_loadu_ps(second, target + 16));
    }
    _mm512_mask_storeu_ps(target, first, acc[r][0]);
    _mm512_mask_storeu_ps(target + 16, second, acc[r][1]);
  }
}

void gemmPanel(const float *a, std::int64_t lda, const float *b, std::int64_t depth, float *c,
               std::int64_t ldc, std::int64_t rows, int columns, bool accumulate) {
  std::int64_t m = 0;
  for (; m + 6 <= rows; m += 6) {
    panelRows<6>(a + m * lda, lda, b, depth, c + m * ldc, ldc, columns, accumulate);
  }
  const float *restA = a + m * lda;
  float *restC = c + m * ldc;
  switch (rows - m) {
  case 5:
    panelRows<5>(restA, lda, b, depth, restC, ldc, columns, accumulate);
    break;
  case 4:
    panelRows<4>(restA, lda, b, depth, restC, ldc, columns, accumulate);
    break;
  case 3:
    panelRows<3>(restA, lda, b, depth, restC, ldc, columns, accumulate);
    break;
  case 2:
    panelRows<2>(restA, lda, b, depth, restC, ldc, columns, accumulate);
    break;
  case 1:
    panelRows<1>(restA, lda, b, depth, restC, ldc, columns, accumulate);
    break;
  default:
    break;
  }
}

} // namespace

const QuantizedKernels &avx512QuantizedKernels() {
  static constexpr QuantizedKernels kernels{isAffine8Or4Bits, prepare, rowDots, gemmPanel,
                                            rowDotsOfInputs};
  return kernels;
}

} // namespace nd::kernels
