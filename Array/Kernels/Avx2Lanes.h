#pragma once

// Lane masks and an 8 × 8 transpose of the AVX2 kernels. Only AVX2 sources include this: the AVX-512 ones are built
// with other target flags, and an inline function must be the same code in every unit.

#include "Array/Kernels/Intrinsics.h"

#include <cstdint>

namespace nd::kernels {

// The lanes below `remaining` (taken as 0 to 8) set.
inline __m256i laneMask(std::int64_t remaining) {
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const auto count = static_cast<int>(remaining < 0 ? 0 : remaining > 8 ? 8 : remaining);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), index);
}

// r[i][j] ← r[j][i] for an 8 × 8 block: pairs of rows, then pairs of pairs, then 128-bit lanes.
inline void transpose8(__m256 (&r)[8]) {
  __m256 t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    for (int h = 0; h < 2; ++h) {
      const __m256d x = _mm256_castps_pd(t[i + h]);
      const __m256d y = _mm256_castps_pd(t[i + h + 2]);
      r[i + 2 * h] = _mm256_castpd_ps(_mm256_unpacklo_pd(x, y));
      r[i + 2 * h + 1] = _mm256_castpd_ps(_mm256_unpackhi_pd(x, y));
    }
  }
  for (int q = 0; q < 4; ++q) {
    t[q] = _mm256_permute2f128_ps(r[q], r[q + 4], 0x20);
    t[q + 4] = _mm256_permute2f128_ps(r[q], r[q + 4], 0x31);
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = t[i];
  }
}

} // namespace nd::kernels
