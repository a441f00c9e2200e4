/*
 * Maps bytes to code points and back through two tables built at compile time. symbols gives the
 * code point of a byte, and shiftedBytes is its inverse from U+0100 on; below that, a code point
 * stands for its own byte or for none.
 */
#include "Tokenizer/ByteLevel.h"

#include "Tokenizer/Unicode.h"

#include <array>

namespace talvoro {
namespace {

constexpr bool standsForItself(unsigned byte) {
  return (byte >= 0x21 && byte <= 0x7e) || (byte >= 0xa1 && byte <= 0xac) ||
         (byte >= 0xae && byte <= 0xff);
}

constexpr std::array<char32_t, 256> makeSymbols() {
  std::array<char32_t, 256> symbols{};
  char32_t next = 0x100;
  for (unsigned byte = 0; byte < 256; ++byte) {
    // next advances only for the bytes that are shifted: 0x00 to 0x20 take U+0100 to U+0120, 0x7F
    // takes U+0121, 0x80 to 0xA0 take U+0122 to U+0142, and 0xAD takes U+0143.
    symbols[byte] = standsForItself(byte) ? byte : next++;
  }
  return symbols;
}

constexpr std::array<char32_t, 256> symbols = makeSymbols();
// Code points from U+0100 that stand for bytes: 68 of them.
constexpr char32_t shiftedEnd = 0x100 + 68;

constexpr std::array<std::uint8_t, shiftedEnd - 0x100> makeShiftedBytes() {
  std::array<std::uint8_t, shiftedEnd - 0x100> bytes{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    if (!standsForItself(byte)) {
      bytes[symbols[byte] - 0x100] = static_cast<std::uint8_t>(byte);
    }
  }
  return bytes;
}

constexpr auto shiftedBytes = makeShiftedBytes();

} // namespace

char32_t byteSymbol(std::uint8_t byte) {
  return symbols[byte];
}

std::optional<std::uint8_t> symbolByte(char32_t symbol) {
  if (symbol < 0x100) {
    // A raw space, U+0020, is no symbol, since its byte is written as U+0120.
    if (standsForItself(symbol)) {
      return static_cast<std::uint8_t>(symbol);
    }
    return std::nullopt;
  }
  if (symbol < shiftedEnd) {
    return shiftedBytes[symbol - 0x100];
  }
  return std::nullopt;
}

std::string toByteLevel(std::string_view bytes) {
  std::string out;
  // The symbols all lie below U+0800 and take at most two bytes each in UTF-8, so the string need
  // not grow again.
  out.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    appendUtf8(out, byteSymbol(static_cast<std::uint8_t>(byte)));
  }
  return out;
}

std::string fromByteLevel(std::string_view symbols) {
  std::string out;
  out.reserve(symbols.size());
  for (std::size_t position = 0; position < symbols.size();) {
    const Utf8Step step = utf8Step(symbols, position);
    if (const auto byte = symbolByte(step.codepoint)) {
      out += static_cast<char>(*byte);
    } else {
      out.append(symbols.substr(position, step.length));
    }
    position += step.length;
  }
  return out;
}

} // namespace talvoro
