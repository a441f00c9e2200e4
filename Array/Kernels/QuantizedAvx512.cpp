// AVX-512 quantized kernels. The row kernel takes int8 dot products with VNNI (vpdpbusd): the
// codes are the unsigned operand and the activations the signed one. So that activations keep
// float precision, each run of 32 is scaled to integers of 24 bits (|X| <= 8355711) and split
// into three signed base-256 digits, X = 65536 H + 256 M + L; each digit gets its own integer
// dot, and the three are joined in float32.
//
// Compiled with AVX-512 flags: see QuantizedKernels.h for what this file must not contain.

#include "Array/Kernels/QuantizedKernels.h"

// GCC 12 warns that the "undefined" vectors inside the AVX-512 intrinsics may be used
// uninitialised (its bug 105593); they never are.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstring>

namespace nd::kernels {
namespace {

// The largest magnitude that three signed digits of base 256 hold: 127 · (65536 + 256 + 1).
constexpr float digitRange = 8355711.0f;

bool handles(const PackedFormat &format) {
  return format.mode == QuantizationMode::affine && (format.bits == 8 || format.bits == 4);
}

// Elements one 64-byte load of codes holds, and elements per 32-bit lane of the dot products.
constexpr int chunkElements(int bits) {
  return bits == 8 ? 64 : 128;
}
constexpr int laneElements(int bits) {
  return bits == 8 ? 4 : 8;
}

float horizontalMax(__m512 v) {
  v = _mm512_max_ps(v, _mm512_shuffle_f32x4(v, v, 0x4E));
  v = _mm512_max_ps(v, _mm512_shuffle_f32x4(v, v, 0xB1));
  const __m128 quarter = _mm512_castps512_ps128(v);
  const __m128 pairs = _mm_max_ps(quarter, _mm_movehl_ps(quarter, quarter));
  return _mm_cvtss_f32(_mm_max_ss(pairs, _mm_movehdup_ps(pairs)));
}

// The three signed base-256 digits H, M, L of each lane (value = 65536 H + 256 M + L), as bytes.
void splitDigits(__m512i value, __m128i digits[3]) {
  const __m512i half = _mm512_set1_epi32(128);
  const __m512i byte = _mm512_set1_epi32(255);
  const __m512i low = _mm512_sub_epi32(_mm512_and_si512(_mm512_add_epi32(value, half), byte), half);
  const __m512i rest = _mm512_srai_epi32(_mm512_sub_epi32(value, low), 8);
  const __m512i middle =
      _mm512_sub_epi32(_mm512_and_si512(_mm512_add_epi32(rest, half), byte), half);
  const __m512i high = _mm512_srai_epi32(_mm512_sub_epi32(rest, middle), 8);
  digits[0] = _mm512_cvtepi32_epi8(high);
  digits[1] = _mm512_cvtepi32_epi8(middle);
  digits[2] = _mm512_cvtepi32_epi8(low);
}

// Digits of a chunk, plane after plane (H, M, L). For 8 bits each plane is the chunk's 64
// elements in order; for 4 bits it is the even elements, then the odd ones (64 each), the order
// in which the low and the high nibbles of the codes come out.
bool prepare(const PackedFormat &format, RowInput &input) {
  const int bits = format.bits;
  const std::int64_t chunk = chunkElements(bits);
  const std::int64_t chunks = (format.columns + chunk - 1) / chunk;
  std::memset(input.digits, 0, static_cast<std::size_t>(chunks * 3 * chunk));
  std::memset(input.digitScales, 0, static_cast<std::size_t>(chunks * 16) * sizeof(float));
  const __m512 range = _mm512_set1_ps(digitRange);
  const __m128i evenThenOdd = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  constexpr int notFinite = 0x01 | 0x08 | 0x10 | 0x80; // quiet NaN, +inf, -inf, signalling NaN
  for (std::int64_t run = 0; run < format.columns; run += 32) {
    const __m512 halves[2] = {_mm512_loadu_ps(input.x + run), _mm512_loadu_ps(input.x + run + 16)};
    if ((_mm512_fpclass_ps_mask(halves[0], notFinite) |
         _mm512_fpclass_ps_mask(halves[1], notFinite)) != 0) {
      return false;
    }
    const float largest =
        horizontalMax(_mm512_max_ps(_mm512_abs_ps(halves[0]), _mm512_abs_ps(halves[1])));
    const float step = largest / digitRange;
    const __m512 inverse = _mm512_set1_ps(largest > 0.0f ? digitRange / largest : 0.0f);
    for (int h = 0; h < 2; ++h) {
      const __m512 scaled = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(halves[h], inverse),
                                                        _mm512_sub_ps(_mm512_setzero_ps(), range)),
                                          range);
      __m128i digits[3];
      splitDigits(_mm512_cvtps_epi32(scaled), digits);
      const std::int64_t e = run + 16 * h;
      std::int8_t *target = input.digits + e / chunk * 3 * chunk;
      const std::int64_t p = e % chunk;
      for (int plane = 0; plane < 3; ++plane) {
        if (bits == 8) {
          _mm_storeu_si128(reinterpret_cast<__m128i *>(target + plane * 64 + p), digits[plane]);
        } else {
          const __m128i split = _mm_shuffle_epi8(digits[plane], evenThenOdd);
          _mm_storel_epi64(reinterpret_cast<__m128i *>(target + plane * 128 + p / 2), split);
          _mm_storel_epi64(reinterpret_cast<__m128i *>(target + plane * 128 + 64 + p / 2),
                           _mm_srli_si128(split, 8));
        }
      }
    }
    // The lanes whose elements lie in this run.
    const std::int64_t firstLane = run % chunk / laneElements(bits);
    float *laneSteps = input.digitScales + run / chunk * 16;
    for (std::int64_t lane = firstLane; lane < firstLane + 32 / laneElements(bits); ++lane) {
      laneSteps[lane] = step;
    }
  }
  return true;
}

// The sum of the lanes, halving the vector each step.
float horizontalSum(__m512 v) {
  v = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, 0x4E));
  v = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, 0xB1));
  const __m128 quarter = _mm512_castps512_ps128(v);
  const __m128 pairs = _mm_add_ps(quarter, _mm_movehl_ps(quarter, quarter));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

template <int Bits>
float rowDotDigits(const PackedFormat &format, const std::uint8_t *row, const float *scales,
                   const RowInput &input) {
  constexpr std::int64_t chunk = chunkElements(Bits);
  const int group = format.groupSize;
  // Lane l covers elements [l · laneElements, ...) of its chunk: this many groups past the
  // chunk's first one. Group sizes are powers of two.
  const __m512i laneStart =
      _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                         _mm512_set1_epi32(laneElements(Bits)));
  const __m512i laneGroup =
      _mm512_srl_epi32(laneStart, _mm_cvtsi32_si128(__builtin_ctz(static_cast<unsigned>(group))));
  const bool wholeChunks = group >= chunk;
  const __m512 middleWeight = _mm512_set1_ps(256.0f);
  const __m512 highWeight = _mm512_set1_ps(65536.0f);
  const std::int64_t rowBytes = format.columns * Bits / 8;
  __m512 total = _mm512_setzero_ps();
  for (std::int64_t start = 0, c = 0; start < format.columns; start += chunk, ++c) {
    const std::int64_t left = rowBytes - 64 * c;
    const __mmask64 mask = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __m512i codes = _mm512_maskz_loadu_epi8(mask, row + 64 * c);
    const std::int8_t *d = input.digits + c * 3 * chunk;
    __m512i high = _mm512_setzero_si512();
    __m512i middle = _mm512_setzero_si512();
    __m512i low = _mm512_setzero_si512();
    if constexpr (Bits == 8) {
      high = _mm512_dpbusd_epi32(high, codes, _mm512_loadu_si512(d));
      middle = _mm512_dpbusd_epi32(middle, codes, _mm512_loadu_si512(d + 64));
      low = _mm512_dpbusd_epi32(low, codes, _mm512_loadu_si512(d + 128));
    } else {
      const __m512i nibble = _mm512_set1_epi8(0x0F);
      const __m512i even = _mm512_and_si512(codes, nibble);
      const __m512i odd = _mm512_and_si512(_mm512_srli_epi16(codes, 4), nibble);
      high = _mm512_dpbusd_epi32(high, even, _mm512_loadu_si512(d));
      high = _mm512_dpbusd_epi32(high, odd, _mm512_loadu_si512(d + 64));
      middle = _mm512_dpbusd_epi32(middle, even, _mm512_loadu_si512(d + 128));
      middle = _mm512_dpbusd_epi32(middle, odd, _mm512_loadu_si512(d + 192));
      low = _mm512_dpbusd_epi32(low, even, _mm512_loadu_si512(d + 256));
      low = _mm512_dpbusd_epi32(low, odd, _mm512_loadu_si512(d + 320));
    }
    const __m512 value = _mm512_fmadd_ps(
        _mm512_cvtepi32_ps(high), highWeight,
        _mm512_fmadd_ps(_mm512_cvtepi32_ps(middle), middleWeight, _mm512_cvtepi32_ps(low)));
    // One group per chunk: a broadcast from memory, which spares the shuffle port.
    const __m512 groupScale =
        wholeChunks ? _mm512_set1_ps(scales[start / group])
                    : _mm512_permutexvar_ps(laneGroup, _mm512_loadu_ps(scales + start / group));
    const __m512 laneScale = _mm512_mul_ps(groupScale, _mm512_loadu_ps(input.digitScales + 16 * c));
    total = _mm512_fmadd_ps(value, laneScale, total);
  }
  return horizontalSum(total);
}

float rowDot(const PackedFormat &format, const std::uint8_t *row, const float *scales,
             const RowInput &input) {
  return format.bits == 8 ? rowDotDigits<8>(format, row, scales, input)
                          : rowDotDigits<4>(format, row, scales, input);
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
  static constexpr QuantizedKernels kernels{handles, prepare, rowDot, gemmPanel};
  return kernels;
}

} // namespace nd::kernels
