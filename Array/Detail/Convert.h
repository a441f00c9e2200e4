#pragma once

// Element conversion between dtypes, shared by the operations. Internal to the library.

#include "Array/DType.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace nd::detail {

template <class T>
constexpr bool isHalf = std::is_same_v<T, bfloat16> || std::is_same_v<T, float16>;

// A value as float32 (16-bit floats widen exactly).
template <class T> float toFloat(T value) {
  if constexpr (std::is_same_v<T, bfloat16>) {
    return fromBFloat16(value);
  } else if constexpr (std::is_same_v<T, float16>) {
    return fromFloat16(value);
  } else {
    return static_cast<float>(value);
  }
}

// float to an integer type: truncates toward zero, saturates at the type's range, NaN gives 0.
// (A plain cast is undefined behaviour outside the range.)
template <class Int> Int saturatingFromFloat(float value) {
  if (std::isnan(value)) {
    return 0;
  }
  constexpr auto low = static_cast<float>(std::numeric_limits<Int>::min());
  // The largest float below 2^bits: the type's maximum itself may not be a float.
  constexpr float high = static_cast<float>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0f;
  if (value <= low) {
    return std::numeric_limits<Int>::min();
  }
  if (value >= high) {
    return std::numeric_limits<Int>::max();
  }
  return static_cast<Int>(value);
}

// Converts one element. Floats round to nearest even; float to integer as above; integer to a
// narrower integer wraps; anything to bool is `!= 0`.
template <class Dst, class Src> Dst convertValue(Src value) {
  if constexpr (std::is_same_v<Dst, Src>) {
    return value;
  } else if constexpr (std::is_same_v<Dst, bool>) {
    if constexpr (std::is_floating_point_v<Src> || isHalf<Src>) {
      return toFloat(value) != 0.0f;
    } else {
      return value != 0;
    }
  } else if constexpr (std::is_same_v<Dst, float>) {
    return toFloat(value);
  } else if constexpr (std::is_same_v<Dst, bfloat16>) {
    return toBFloat16(toFloat(value));
  } else if constexpr (std::is_same_v<Dst, float16>) {
    return toFloat16(toFloat(value));
  } else if constexpr (std::is_floating_point_v<Src> || isHalf<Src>) {
    return saturatingFromFloat<Dst>(toFloat(value));
  } else {
    return static_cast<Dst>(value);
  }
}

} // namespace nd::detail
