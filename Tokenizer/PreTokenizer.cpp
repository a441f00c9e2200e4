/*
 * Compiles the split pattern once with PCRE2 and uses it to cut texts into contiguous views. split
 * goes through the matches from left to right, emitting the gap before each one, then the match,
 * and at the end whatever is left. The views point into the caller's text, which must outlive
 * them.
 */
#include "Tokenizer/PreTokenizer.h"

#include "Tokenizer/TokenizerError.h"
#include "Tokenizer/Unicode.h"

// Must precede pcre2.h: it makes the unsuffixed names mean the 8-bit library, whose code type is
// the forward-declared pcre2_real_code_8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <new>

namespace talvoro {
namespace {

std::string errorText(int code) {
  PCRE2_UCHAR buffer[256];
  // A negative result means that PCRE2 has no complete message for the code, so the number is
  // shown instead.
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) {
    return "error " + std::to_string(code);
  }
  return reinterpret_cast<const char *>(buffer);
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data *data) const { pcre2_match_data_free(data); }
};

} // namespace

void PreTokenizer::CodeDeleter::operator()(pcre2_real_code_8 *code) const {
  pcre2_code_free(code);
}

PreTokenizer::PreTokenizer(const std::string &pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                            PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
  if (!code_) {
    throw TokenizerError("the split pattern does not compile at offset " + std::to_string(offset) +
                         ": " + errorText(error));
  }
}

std::vector<std::string_view> PreTokenizer::split(std::string_view text) const {
  std::vector<std::string_view> pieces;
  const std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
      pcre2_match_data_create_from_pattern(code_.get(), nullptr));
  if (!match) {
    throw std::bad_alloc();
  }
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t gapStart = 0;
  std::size_t offset = 0;
  std::uint32_t options = 0;
  while (offset < text.size()) {
    // The whole text is passed with a start offset, not a shortened view, so that lookbehinds and
    // word boundaries still see what comes before.
    const int result =
        pcre2_match(code_.get(), subject, text.size(), offset, options, match.get(), nullptr);
    // The text was checked once; later searches start on character boundaries.
    options = PCRE2_NO_UTF_CHECK;
    if (result == PCRE2_ERROR_NOMATCH) {
      break;
    }
    if (result < 0) {
      throw TokenizerError("the split pattern failed on the text: " + errorText(result));
    }
    const PCRE2_SIZE *bounds = pcre2_get_ovector_pointer(match.get());
    const std::size_t begin = bounds[0];
    const std::size_t end = bounds[1];
    if (end <= begin) {
      // An empty match splits nothing; search again one character further on.
      if (begin >= text.size()) {
        break;
      }
      // gapStart stays where it is, so the character stepped over still comes out in a gap: the
      // pattern "x*" cuts "abx" into "ab" and "x".
      offset = begin + utf8Step(text, begin).length;
      continue;
    }
    if (begin > gapStart) {
      pieces.push_back(text.substr(gapStart, begin - gapStart));
    }
    pieces.push_back(text.substr(begin, end - begin));
    gapStart = offset = end;
  }
  // A text without any match comes out here as one piece.
  if (gapStart < text.size()) {
    pieces.push_back(text.substr(gapStart));
  }
  return pieces;
}

} // namespace talvoro
