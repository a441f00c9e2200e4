// AVX2/FMA quantized kernels (the build's baseline). Codes are widened to float32 in registers
// and multiplied with the float32 activations, so precision is that of a float dot product.

#include "Array/Kernels/QuantizedKernels.h"

#include "Array/Kernels/Avx2Lanes.h"
#include "Array/Kernels/PanelKernels.h"

#include <cstring>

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

// 8 bytes widened to 32-bit lanes.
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

// total + Σ_g biases[g] · groupSums[g], eight groups a step in the lanes, so that the row's one
// horizontal sum takes the biases' share too.
__m256 addBiasShare(__m256 total, const float *biases, const float *groupSums,
                    std::int64_t groups) {
  std::int64_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    total = _mm256_fmadd_ps(_mm256_loadu_ps(biases + g), _mm256_loadu_ps(groupSums + g), total);
  }
  if (g < groups) {
    const __m256i lanes = laneMask(groups - g);
    total = _mm256_fmadd_ps(_mm256_maskload_ps(biases + g, lanes),
                            _mm256_maskload_ps(groupSums + g, lanes), total);
  }
  return total;
}

// Codes k .. k + 15 of a row (k a multiple of 16) as float32, in two vectors that match x's
// order: 8 bits a byte each; 4 bits the low nibbles of 8 bytes, then their high nibbles, as
// prepare reordered x.
template <int Bits> void codes16(const std::uint8_t *row, std::int64_t k, __m256 (&codes)[2]) {
  if constexpr (Bits == 8) {
    codes[0] = codes8(row + k);
    codes[1] = codes8(row + k + 8);
  } else {
    const __m256i bytes = bytes8(row + k / 2);
    codes[0] = _mm256_cvtepi32_ps(_mm256_and_si256(bytes, _mm256_set1_epi32(0x0F)));
    codes[1] = _mm256_cvtepi32_ps(_mm256_srli_epi32(bytes, 4));
  }
}

// Packed rows against M inputs: for each row and input, Σ over groups of scale · Σ x · code in
// the lanes (two accumulators per group, their sum scaled into the total), then the biases'
// share and the one horizontal sum. The codes, widened once, serve every input (a prompt's
// rows), and each input's arithmetic is the same whatever M or the number of rows. A group is
// Steps runs of 16 codes, unrolled: the loop's own counting and branching, a call per row and a
// division per row had been a third of the instructions. The groups are counted, not found by
// dividing: a division per group cost more than its arithmetic on a first-generation EPYC. Two
// or four packed rows at a time, sharing each load of x, read memory more slowly there.
template <int Bits, int Steps, int M>
void rowsForInputs(const PackedFormat &format, const std::uint8_t *rows, const float *scales,
                   const float *biases, int count, const RowInput *inputs, float *out,
                   std::int64_t outStride) {
  constexpr std::int64_t group = 16 * Steps;
  const std::int64_t groups = format.columns / group;
  const std::int64_t rowBytes = packedRowBytes(format);
  for (int i = 0; i < count; ++i) {
    const std::uint8_t *row = rows + i * rowBytes;
    const float *rowScales = scales + i * groups;
    __m256 total[M];
#pragma GCC unroll 4
    for (int m = 0; m < M; ++m) {
      total[m] = _mm256_setzero_ps();
    }
    for (std::int64_t g = 0; g < groups; ++g) {
      __m256 even[M];
      __m256 odd[M];
#pragma GCC unroll 4
      for (int m = 0; m < M; ++m) {
        even[m] = _mm256_setzero_ps();
        odd[m] = _mm256_setzero_ps();
      }
#pragma GCC unroll 8
      for (int step = 0; step < Steps; ++step) {
        const std::int64_t k = g * group + 16 * step;
        __m256 codes[2];
        codes16<Bits>(row, k, codes);
#pragma GCC unroll 4
        for (int m = 0; m < M; ++m) {
          even[m] = _mm256_fmadd_ps(codes[0], _mm256_loadu_ps(inputs[m].values + k), even[m]);
          odd[m] = _mm256_fmadd_ps(codes[1], _mm256_loadu_ps(inputs[m].values + k + 8), odd[m]);
        }
      }
      const __m256 scale = _mm256_set1_ps(rowScales[g]);
#pragma GCC unroll 4
      for (int m = 0; m < M; ++m) {
        total[m] = _mm256_fmadd_ps(_mm256_add_ps(even[m], odd[m]), scale, total[m]);
      }
    }
    for (int m = 0; m < M; ++m) {
      if (biases != nullptr) {
        total[m] = addBiasShare(total[m], biases + i * groups, inputs[m].groupSums, groups);
      }
      out[m * outStride + i] = horizontalSum(total[m]);
    }
  }
}

using Rows = void (*)(const PackedFormat &, const std::uint8_t *, const float *, const float *,
                      int, const RowInput *, float *, std::int64_t);

template <int Bits, int Steps>
constexpr Rows byInputs[maxInputsTogether] = {
    rowsForInputs<Bits, Steps, 1>, rowsForInputs<Bits, Steps, 2>, rowsForInputs<Bits, Steps, 3>,
    rowsForInputs<Bits, Steps, 4>};

// Groups of 32, 64 or 128 codes.
template <int Bits> Rows rowsFor(int groupSize, int inputCount) {
  switch (groupSize) {
  case 32:
    return byInputs<Bits, 2>[inputCount - 1];
  case 64:
    return byInputs<Bits, 4>[inputCount - 1];
  default:
    return byInputs<Bits, 8>[inputCount - 1];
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

// Eight elements [k, k + 8) of a row, dequantised: scale · code + bias, rounded after the product
// as dequantizeSpan rounds it.
template <int Bits> __m256 weights8(const std::uint8_t *row, std::int64_t k, float scale, float bias) {
  __m256i codes;
  if constexpr (Bits == 8) {
    codes = bytes8(row + k);
  } else {
    std::uint32_t word = 0;
    std::memcpy(&word, row + k / 2, sizeof word);
    codes = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)),
                          _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28)),
        _mm256_set1_epi32(0x0F));
  }
  return _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(codes), _mm256_set1_ps(scale)),
                       _mm256_set1_ps(bias));
}

// Eight rows at a time, eight elements of each, transposed into eight panel rows.
template <int Bits>
void dequantizePanelOfBits(const PackedFormat &format, const std::uint8_t *rows,
                           const float *scales, const float *biases, int width,
                           std::int64_t first, std::int64_t depth, float *panel) {
  const std::int64_t groups = format.columns / format.groupSize;
  const std::int64_t rowBytes = packedRowBytes(format);
  for (int j0 = 0; j0 < width; j0 += 8) {
    for (std::int64_t k = 0; k < depth; k += 8) {
      const std::int64_t g = (first + k) / format.groupSize;
      __m256 block[8];
      for (int r = 0; r < 8; ++r) {
        const int j = j0 + r;
        block[r] = j < width ? weights8<Bits>(rows + j * rowBytes, first + k,
                                              scales[j * groups + g], biases[j * groups + g])
                             : _mm256_setzero_ps();
      }
      transpose8(block);
      const __m256i lanes = laneMask(width - j0);
      for (int i = 0; i < 8; ++i) {
        _mm256_maskstore_ps(panel + (k + i) * panelColumns + j0, lanes, block[i]);
      }
    }
  }
}

void dequantizePanel(const PackedFormat &format, const std::uint8_t *rows, const float *scales,
                     const float *biases, int width, std::int64_t first, std::int64_t depth,
                     float *panel) {
  if (format.bits == 8) {
    dequantizePanelOfBits<8>(format, rows, scales, biases, width, first, depth, panel);
  } else {
    dequantizePanelOfBits<4>(format, rows, scales, biases, width, first, depth, panel);
  }
}

// The float product's panel block (6 rows × 16 columns, in registers): the 3 × 32 block this
// used before needed seventeen registers for its sixteen, and spilled.
static_assert(panelWidth == panelColumns);

void gemmPanel(const float *a, std::int64_t lda, const float *b, std::int64_t depth, float *c,
               std::int64_t ldc, std::int64_t rows, int columns, bool accumulate) {
  avx2PanelKernels().product(a, lda, rows, b, depth, c, ldc, columns, accumulate, nullptr);
}

} // namespace

const QuantizedKernels &avx2QuantizedKernels() {
  static constexpr QuantizedKernels kernels{isAffine8Or4Bits, prepare,         rowDots,
                                            gemmPanel,        rowDotsOfInputs, dequantizePanel};
  return kernels;
}

} // namespace nd::kernels
