#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvoro {

// The byte-level alphabet of the vocabulary: each byte stands for one printable code point, so
// that tokens of arbitrary bytes are still text. Printable Latin-1 bytes stand for themselves;
// the other 68 bytes, in ascending order, for U+0100 onwards (the space 0x20 is U+0120 "Ġ").

// The code point that stands for a byte.
char32_t byteSymbol(std::uint8_t byte);

// The byte a code point stands for, if it is one of the 256 symbols.
std::optional<std::uint8_t> symbolByte(char32_t symbol);

// bytes written in the byte-level alphabet, as UTF-8.
std::string toByteLevel(std::string_view bytes);

// The bytes a byte-level token stands for. symbols must be well-formed UTF-8; a code point outside
// the alphabet stands for its own UTF-8 bytes.
std::string fromByteLevel(std::string_view symbols);

} // namespace talvoro
