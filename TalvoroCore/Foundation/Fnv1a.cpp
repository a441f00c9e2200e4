/*
 * Folds each byte into a 64-bit state, xor before multiplication, with overflow wrapping modulo
 * 2^64.
 */
#include "TalvoroCore/Foundation/Fnv1a.h"

#include <charconv>
#include <cstdint>

std::string fnv1aHex(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  // Unsigned bytes keep values from 0x80 up from being sign-extended into the upper bits.
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  char text[16];
  const auto result = std::to_chars(std::begin(text), std::end(text), hash, 16);
  return std::string(text, result.ptr);
}
