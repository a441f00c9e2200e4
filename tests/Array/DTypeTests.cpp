#include "Array/DType.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

struct RoundingCase {
  std::uint32_t floatBits;
  std::uint16_t expected;
};

TEST(DType, BFloat16RoundsToNearestEven) {
  const RoundingCase cases[] = {
      {0x3f800000u, 0x3f80u}, // 1.0 exact
      {0x3f808000u, 0x3f80u}, // halfway, even below: stays
      {0x3f818000u, 0x3f82u}, // halfway, odd below: rounds up
      {0x3f808001u, 0x3f81u}, // just above halfway
      {0x3f807fffu, 0x3f80u}, // just below halfway
      {0x7f7fffffu, 0x7f80u}, // largest float overflows to infinity
      {0xff800000u, 0xff80u}, // -infinity
      {0x80000000u, 0x8000u}, // -0
  };
  for (const auto &c : cases) {
    EXPECT_EQ(nd::toBFloat16(std::bit_cast<float>(c.floatBits)).bits, c.expected)
        << std::hex << c.floatBits;
  }
  EXPECT_TRUE(
      std::isnan(nd::fromBFloat16(nd::toBFloat16(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(DType, Float16RoundsToNearestEven) {
  const RoundingCase cases[] = {
      {0x3f800000u, 0x3c00u}, // 1.0
      {0xc0000000u, 0xc000u}, // -2.0
      {0x477fe000u, 0x7bffu}, // 65504, the largest half
      {0x477ff000u, 0x7c00u}, // halfway past it: infinity
      {0x38800000u, 0x0400u}, // smallest normal half
      {0x33800000u, 0x0001u}, // smallest subnormal half
      {0x33000000u, 0x0000u}, // half of it: ties to even, zero
      {0x33000001u, 0x0001u}, // just above: rounds up
      {0x3f801000u, 0x3c00u}, // 1 + half an ulp: ties to even
      {0x3f803000u, 0x3c02u}, // 1 + 1.5 ulp: ties to even, up
  };
  for (const auto &c : cases) {
    EXPECT_EQ(nd::toFloat16(std::bit_cast<float>(c.floatBits)).bits, c.expected)
        << std::hex << c.floatBits;
  }
}

TEST(DType, SixteenBitFormatsRoundTripExactly) {
  for (std::uint32_t bits = 0; bits <= 0xffffu; ++bits) {
    const auto pattern = static_cast<std::uint16_t>(bits);
    const float half = nd::fromFloat16({pattern});
    if (!std::isnan(half)) {
      ASSERT_EQ(nd::toFloat16(half).bits, pattern) << std::hex << bits;
    }
    const float brain = nd::fromBFloat16({pattern});
    if (!std::isnan(brain)) {
      ASSERT_EQ(nd::toBFloat16(brain).bits, pattern) << std::hex << bits;
    }
  }
}

TEST(DType, ItemSizesAndNames) {
  struct Case {
    nd::DType dtype;
    std::size_t size;
    const char *name;
  };
  const Case cases[] = {
      {nd::DType::float32, 4, "float32"}, {nd::DType::bfloat16, 2, "bfloat16"},
      {nd::DType::float16, 2, "float16"}, {nd::DType::int32, 4, "int32"},
      {nd::DType::int64, 8, "int64"},     {nd::DType::uint32, 4, "uint32"},
      {nd::DType::uint8, 1, "uint8"},     {nd::DType::bool_, 1, "bool"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(nd::itemSize(c.dtype), c.size);
    EXPECT_EQ(nd::dtypeName(c.dtype), c.name);
  }
}

} // namespace
