#pragma once

// Lane masks of the AVX2 kernels. Only AVX2 sources include this: the AVX-512 ones are built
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

} // namespace nd::kernels
