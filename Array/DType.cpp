/*
 * Describes the element types at run time and converts between float32 and the two 16-bit float
 * formats. The conversions work on integer bit patterns: narrowing adds a bias below the kept bits
 * and shifts, so a carry out of the mantissa moves into the exponent by itself. NaN and
 * out-of-range magnitudes branch off before that step.
 */
#include "Array/DType.h"

#include <bit>

namespace nd {

std::size_t itemSize(DType dtype) {
  switch (dtype) {
  case DType::float32:
  case DType::int32:
  case DType::uint32:
    return 4;
  case DType::bfloat16:
  case DType::float16:
    return 2;
  case DType::int64:
    return 8;
  case DType::uint8:
  case DType::bool_:
    return 1;
  }
  return 0;
}

std::string_view dtypeName(DType dtype) {
  switch (dtype) {
  case DType::float32:
    return "float32";
  case DType::bfloat16:
    return "bfloat16";
  case DType::float16:
    return "float16";
  case DType::int32:
    return "int32";
  case DType::int64:
    return "int64";
  case DType::uint32:
    return "uint32";
  case DType::uint8:
    return "uint8";
  case DType::bool_:
    return "bool";
  }
  return "unknown";
}

bool isFloating(DType dtype) {
  return dtype == DType::float32 || dtype == DType::bfloat16 || dtype == DType::float16;
}

// Order matters: the floating test precedes the equality test, so two bfloat16 give float32, and
// bool is replaced before it, so two bools give int32.
DType promoteTypes(DType a, DType b) {
  if (isFloating(a) || isFloating(b)) {
    return DType::float32;
  }
  if (a == DType::bool_) {
    a = DType::int32;
  }
  if (b == DType::bool_) {
    b = DType::int32;
  }
  if (a == b) {
    return a;
  }
  if (a == DType::uint8) {
    return b;
  }
  if (b == DType::uint8) {
    return a;
  }
  return DType::int64; // int32 with uint32, or either with int64
}

bfloat16 toBFloat16(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  // Without this branch, rounding could destroy a NaN: 0x7f800001 would become infinity and
  // 0x7fffffff would carry into the sign and become negative zero.
  if ((bits & 0x7fffffffu) > 0x7f800000u) {
    return {static_cast<std::uint16_t>((bits >> 16) | 0x0040u)};
  }
  // The bias grows by one when the kept part is odd, which sends ties to even: 0x3f808000 stays at
  // 0x3f80, while 0x3f818000 goes up to 0x3f82.
  const std::uint32_t roundingBias = 0x7fffu + ((bits >> 16) & 1u);
  return {static_cast<std::uint16_t>((bits + roundingBias) >> 16)};
}

float16 toFloat16(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) {
    return {static_cast<std::uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x03ffu))};
  }
  // The bound is 65520, halfway between the largest half, 65504, and 65536.
  if (magnitude >= 0x477ff000u) { // rounds to 65536 or more
    return {static_cast<std::uint16_t>(sign | 0x7c00u)};
  }
  if (magnitude < 0x38800000u) { // below the smallest normal half: subnormal or zero
    // Below 2^-25, half the smallest subnormal, everything rounds to zero. Exactly 2^-25 continues
    // and ties to 0, and the shift stays within 24.
    if (magnitude < 0x33000000u) {
      return {sign};
    }
    // Restores the implicit leading 1 and shifts to units of 2^-24. For 1.5 x 2^-24 the shift is
    // 23, leaving 1 with a remainder exactly halfway; 1 is odd, so it rounds to 2. Rounding up to
    // 0x400 yields the smallest normal half.
    const std::uint32_t exponent = magnitude >> 23;
    const std::uint32_t mantissa = (magnitude & 0x007fffffu) | 0x00800000u;
    const std::uint32_t shift = 126u - exponent; // 14..24
    const std::uint32_t halfMantissa = mantissa >> shift;
    const std::uint32_t remainder = mantissa & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1u);
    const bool roundUp = remainder > halfway || (remainder == halfway && (halfMantissa & 1u));
    return {static_cast<std::uint16_t>(sign | (halfMantissa + (roundUp ? 1u : 0u)))};
  }
  const std::uint32_t rebiased = magnitude - 0x38000000u; // exponent bias 127 -> 15
  const std::uint32_t roundingBias = 0x0fffu + ((rebiased >> 13) & 1u);
  return {static_cast<std::uint16_t>(sign | ((rebiased + roundingBias) >> 13))};
}

float fromFloat16(float16 value) {
  const std::uint32_t sign = static_cast<std::uint32_t>(value.bits & 0x8000u) << 16;
  const std::uint32_t exponent = (value.bits >> 10) & 0x1fu;
  std::uint32_t mantissa = value.bits & 0x03ffu;
  if (exponent == 0x1fu) {
    return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  }
  if (exponent != 0) {
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
  }
  if (mantissa == 0) {
    return std::bit_cast<float>(sign);
  }
  // Subnormal half: normalise into a float32.
  std::uint32_t floatExponent = 113u;
  // Ends because mantissa is nonzero here. A mantissa of 1 shifts 10 times, giving exponent 103,
  // which is 2^-24.
  while ((mantissa & 0x0400u) == 0) {
    mantissa <<= 1;
    --floatExponent;
  }
  return std::bit_cast<float>(sign | (floatExponent << 23) | ((mantissa & 0x03ffu) << 13));
}

} // namespace nd
