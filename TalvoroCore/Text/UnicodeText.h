#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <string>
#include <string_view>

// Small Unicode helpers shared by the text-preparation units. Texts cross the public interfaces
// as UTF-8; ICU's patterns and formatters work on UTF-16.
namespace UnicodeText {

// The scalar that starts at `offset` and the offset after it. A byte that starts no well-formed
// sequence reads as U+FFFD, not well formed, and is consumed alone.
struct Scalar {
  char32_t value;
  std::size_t next;
  bool wellFormed = true;
};
Scalar scalarAt(std::string_view text, std::size_t offset);

// Calls `visit` with every scalar of `text`, in order.
template <typename Visit> void forEachScalar(std::string_view text, Visit visit) {
  for (std::size_t offset = 0; offset < text.size();) {
    const Scalar scalar = scalarAt(text, offset);
    visit(scalar.value);
    offset = scalar.next;
  }
}

// White space and line breaks: the Unicode White_Space property (tabs, line feeds, U+0085, the
// no-break spaces, U+2028, U+2029, ...).
bool isWhiteSpace(char32_t scalar);

// `text` without white space and line breaks at either end; the rest is untouched.
std::string_view trimmed(std::string_view text);

// UTF-8 to UTF-16 and back; malformed UTF-8 becomes U+FFFD. Throws std::length_error for a text
// that does not fit ICU's 32-bit lengths.
icu::UnicodeString utf16(std::string_view text);
std::string utf8(const icu::UnicodeString &text);

} // namespace UnicodeText
