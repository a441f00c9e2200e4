#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvoro {

// One step through UTF-8 text: the code point at a position and the bytes it takes. An ill-formed
// sequence is reported with the length of its maximal well-formed prefix (at least 1), so that a
// repair replaces each such stretch by one U+FFFD, as Unicode recommends.
struct Utf8Step {
  char32_t codepoint;
  std::size_t length;
  bool wellFormed;
};

// The step at text[position]; position must be inside text.
Utf8Step utf8Step(std::string_view text, std::size_t position);

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text);

// text with every ill-formed stretch replaced by U+FFFD.
std::string repairUtf8(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value.
void appendUtf8(std::string &out, char32_t codepoint);

// Canonical composition (NFC) of well-formed UTF-8 text.
std::string toNfc(std::string_view text);

} // namespace talvoro
