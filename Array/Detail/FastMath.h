#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

namespace nd::detail {

// e^x in plain float arithmetic that the compiler vectorises (std::exp is one call per element),
// within 2 ulp: x = n·ln 2 + r with n the integer nearest x/ln 2 (ln 2 in two parts, Cody–Waite),
// e^r by its Taylor polynomial of degree 7 on [−ln 2/2, ln 2/2], and 2^n put into the exponent.
// Inputs are clamped to where e^x is a normal float, so very large and very small arguments give
// about 2^127 and 2^−126 instead of infinity and zero; NaN stays NaN.
inline float expFloat(float x) {
  constexpr float roundingShift = 12582912.0f; // 1.5 · 2^23: adding it rounds to an integer
  x = std::min(std::max(x, -87.33f), 88.0f);
  const float finite = x == x ? x : 0.0f; // NaN: the polynomial carries it, the exponent must not
  const float n = (finite * 1.44269504088896341f + roundingShift) - roundingShift;
  const float r = (x - n * 0.693145751953125f) - n * 1.42860682030941723212e-6f;
  const float p =
      1.0f +
      r * (1.0f +
           r * (0.5f + r * (1.6666667e-1f +
                            r * (4.1666668e-2f +
                                 r * (8.3333338e-3f + r * (1.3888889e-3f + r * 1.9841270e-4f))))));
  // n + 127 lies in [1, 255] after the clamp.
  const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
  return p * std::bit_cast<float>(bits);
}

// x · sigmoid(x), with expFloat.
inline float siluFloat(float x) {
  return x / (1.0f + expFloat(-x));
}

} // namespace nd::detail
