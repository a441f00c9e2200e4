/*
 * Checks, repairs, writes and composes UTF-8 text. utf8Step decodes one code point and does the
 * judging of bytes; isValidUtf8 and repairUtf8 walk a text by adding up the lengths it returns,
 * which are at least 1, so both loops end. toNfc leaves composition to utf8proc and turns its
 * error codes into TokenizerError.
 */
#include "Tokenizer/Unicode.h"

#include "Tokenizer/TokenizerError.h"

#include <cstdlib>
#include <memory>
#include <utf8proc.h>

namespace talvoro {

Utf8Step utf8Step(std::string_view text, std::size_t position) {
  const auto lead = static_cast<unsigned char>(text[position]);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  // Continuation count and the allowed range of the first continuation byte, which rules out
  // overlong forms, surrogates and values past U+10FFFF.
  std::size_t continuations = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    continuations = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    continuations = 2;
    // After 0xe0 a lower byte would be an overlong form, and after 0xed a higher one would be a
    // surrogate.
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    continuations = 3;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return {0xfffd, 1, false};
  }
  // Keeps the lead's payload bits: masks 0x1f, 0x0f and 0x07 for one, two and three continuations.
  // For E2 82 AC this gives 2, then 0x82, then 0x20AC.
  char32_t codepoint = lead & (0x3fu >> continuations);
  for (std::size_t i = 1; i <= continuations; ++i) {
    if (position + i >= text.size()) {
      return {0xfffd, i, false};
    }
    const auto byte = static_cast<unsigned char>(text[position + i]);
    if (byte < low || byte > high) {
      // The offending byte is not counted, so the next step starts on it: E2 41 yields length 1,
      // and the 41 is then read as a letter.
      return {0xfffd, i, false};
    }
    codepoint = (codepoint << 6) | (byte & 0x3fu);
    // The narrowed range applies to the first continuation byte alone.
    low = 0x80;
    high = 0xbf;
  }
  return {codepoint, continuations + 1, true};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t position = 0; position < text.size();) {
    const Utf8Step step = utf8Step(text, position);
    if (!step.wellFormed) {
      return false;
    }
    position += step.length;
  }
  return true;
}

std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t position = 0; position < text.size();) {
    const Utf8Step step = utf8Step(text, position);
    if (step.wellFormed) {
      out.append(text.substr(position, step.length));
    } else {
      appendUtf8(out, 0xfffd);
    }
    position += step.length;
  }
  return out;
}

void appendUtf8(std::string &out, char32_t codepoint) {
  if (codepoint < 0x80) {
    out += static_cast<char>(codepoint);
  } else if (codepoint < 0x800) {
    out += static_cast<char>(0xc0 | (codepoint >> 6));
    out += static_cast<char>(0x80 | (codepoint & 0x3f));
  } else if (codepoint < 0x10000) {
    out += static_cast<char>(0xe0 | (codepoint >> 12));
    out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (codepoint & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (codepoint >> 18));
    out += static_cast<char>(0x80 | ((codepoint >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (codepoint & 0x3f));
  }
}

std::string toNfc(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  utf8proc_uint8_t *composed = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &composed,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc_map allocates the result with malloc. Taking ownership before the length is tested
  // frees it on the throwing path as well.
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(composed, &std::free);
  if (length < 0) {
    throw TokenizerError(std::string("text cannot be normalised: ") + utf8proc_errmsg(length));
  }
  return std::string(reinterpret_cast<const char *>(composed), static_cast<std::size_t>(length));
}

} // namespace talvoro
