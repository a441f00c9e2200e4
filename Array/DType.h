#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nd {

// Element types of an array. New dtypes go at the end: the values are compared in tests and
// used as table indices.
enum class DType : std::uint8_t { float32, bfloat16, float16, int32, int64, uint32, uint8, bool_ };

// Size of one element in bytes.
std::size_t itemSize(DType dtype);

// Lower-case name of the dtype ("float32", "bfloat16", ..., "bool").
std::string_view dtypeName(DType dtype);

// True for float32, bfloat16 and float16.
bool isFloating(DType dtype);

// Raw bit patterns of the 16-bit float formats. Arithmetic is done in float32.
struct bfloat16 {
  std::uint16_t bits = 0;
};
struct float16 {
  std::uint16_t bits = 0;
};

// float32 to bfloat16, rounding to nearest with ties to even; NaN stays a quiet NaN.
bfloat16 toBFloat16(float value);
// Inline: widening is a shift, which loops over many values vectorise.
inline float fromBFloat16(bfloat16 value) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(value.bits) << 16);
}

// float32 to IEEE half, rounding to nearest with ties to even; overflow gives infinity and
// values below the smallest subnormal round to signed zero.
float16 toFloat16(float value);
float fromFloat16(float16 value);

// The dtype whose elements have C++ type T. bool elements are one byte holding 0 or 1.
template <class T> constexpr DType dtypeOf() = delete;
template <> constexpr DType dtypeOf<float>() {
  return DType::float32;
}
template <> constexpr DType dtypeOf<bfloat16>() {
  return DType::bfloat16;
}
template <> constexpr DType dtypeOf<float16>() {
  return DType::float16;
}
template <> constexpr DType dtypeOf<std::int32_t>() {
  return DType::int32;
}
template <> constexpr DType dtypeOf<std::int64_t>() {
  return DType::int64;
}
template <> constexpr DType dtypeOf<std::uint32_t>() {
  return DType::uint32;
}
template <> constexpr DType dtypeOf<std::uint8_t>() {
  return DType::uint8;
}
template <> constexpr DType dtypeOf<bool>() {
  return DType::bool_;
}

// Calls fn.template operator()<T>() with the C++ type of `dtype`.
template <class Fn> decltype(auto) visitDType(DType dtype, Fn &&fn) {
  switch (dtype) {
  case DType::float32:
    return fn.template operator()<float>();
  case DType::bfloat16:
    return fn.template operator()<bfloat16>();
  case DType::float16:
    return fn.template operator()<float16>();
  case DType::int32:
    return fn.template operator()<std::int32_t>();
  case DType::int64:
    return fn.template operator()<std::int64_t>();
  case DType::uint32:
    return fn.template operator()<std::uint32_t>();
  case DType::uint8:
    return fn.template operator()<std::uint8_t>();
  case DType::bool_:
    break;
  }
  return fn.template operator()<bool>();
}

// The dtype in which arithmetic on a and b is done and returned. Any floating input gives
// float32 (16-bit floats are computed in float32); otherwise bool counts as int32, and of two
// integer types the wider wins, with int32 and uint32 meeting in int64.
DType promoteTypes(DType a, DType b);

} // namespace nd
