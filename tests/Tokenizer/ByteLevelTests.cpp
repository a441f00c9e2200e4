#include "Tokenizer/ByteLevel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ByteLevel, SymbolsOfBytes) {
  struct Case {
    unsigned byte;
    char32_t symbol;
  };
  const Case cases[] = {
      {0x00, 0x100}, {0x0A, 0x10A}, {0x20, 0x120}, {0x21, U'!'},  {0x7E, U'~'}, {0x7F, 0x121},
      {0xA0, 0x142}, {0xA1, 0xA1},  {0xAC, 0xAC},  {0xAD, 0x143}, {0xAE, 0xAE}, {0xFF, 0xFF},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(talvoro::byteSymbol(static_cast<std::uint8_t>(c.byte)), c.symbol) << c.byte;
  }
}

TEST(ByteLevel, EveryByteRoundTrips) {
  std::string bytes;
  for (unsigned byte = 0; byte < 256; ++byte) {
    bytes += static_cast<char>(byte);
    EXPECT_EQ(talvoro::symbolByte(talvoro::byteSymbol(static_cast<std::uint8_t>(byte))), byte);
  }
  EXPECT_EQ(talvoro::fromByteLevel(talvoro::toByteLevel(bytes)), bytes);
  // Code points that stand for no byte: the plain space, the first one past the shifted range.
  EXPECT_FALSE(talvoro::symbolByte(U' '));
  EXPECT_FALSE(talvoro::symbolByte(0x144));
  EXPECT_EQ(talvoro::fromByteLevel("\xE4\xBD\xA0"), "\xE4\xBD\xA0"); // 你 stands for itself
}

} // namespace
