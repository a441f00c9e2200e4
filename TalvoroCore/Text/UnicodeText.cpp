/*
 * Decodes UTF-8 one scalar at a time and converts whole texts to and from ICU's UTF-16 strings.
 * Trimming uses the same decoder as forEachScalar, so both step over malformed bytes alike. The
 * view that trimmed returns points into the caller's text, and an offset given to scalarAt must
 * lie inside its text.
 */
#include "TalvoroCore/Text/UnicodeText.h"

#include <unicode/uchar.h>

#include <limits>
#include <stdexcept>

namespace UnicodeText {

Scalar scalarAt(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, offset + 1};
  }
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, and a stray continuation byte begins
  // nothing; these reach the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    // After E0 a second byte below A0 would spell a value that fits in two bytes, so the range
    // starts higher.
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
  } else {
    return {U'\uFFFD', offset + 1, false};
  }
  // Keeps the loop below from reading past the end when a sequence is cut short.
  if (text.size() - offset < length) {
    return {U'\uFFFD', offset + 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char continuation = byte(i);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (continuation < min || continuation > max) {
      return {U'\uFFFD', offset + 1, false};
    }
    // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    value = (value << 6) | (continuation & 0x3F);
  }
  return {value, offset + length};
}

bool isWhiteSpace(char32_t scalar) {
  return u_isUWhiteSpace(static_cast<UChar32>(scalar));
}

std::string_view trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Scalar scalar = scalarAt(text, begin);
    if (!isWhiteSpace(scalar.value)) {
      break;
    }
    begin = scalar.next;
  }
  // The end is found walking forwards, so a malformed byte never splits a sequence.
  std::size_t end = begin;
  for (std::size_t offset = begin; offset < text.size();) {
    const Scalar scalar = scalarAt(text, offset);
    if (!isWhiteSpace(scalar.value)) {
      // White space inside the text is passed over by a later scalar; if none follows, end stays
      // put. A text of white space alone gives an empty view.
      end = scalar.next;
    }
    offset = scalar.next;
  }
  return text.substr(begin, end - begin);
}

icu::UnicodeString utf16(std::string_view text) {
  // Guards the narrowing to int32_t below, which would otherwise garble the length.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("text too long for Unicode processing");
  }
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString &text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

} // namespace UnicodeText
