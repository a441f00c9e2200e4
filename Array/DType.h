#pragma once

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
float fromBFloat16(bfloat16 value);

// float32 to IEEE half, rounding to nearest with ties to even; overflow gives infinity and
// values below the smallest subnormal round to signed zero.
float16 toFloat16(float value);
float fromFloat16(float16 value);

} // namespace nd
