#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace talvoro {

// Splits normalised text into the pieces that byte-pair encoding works on: every match of the
// tokenizer's pattern is a piece, and so is every stretch of text between two matches. The pattern
// is compiled for UTF-8 with Unicode character properties, so \s, \w and \d cover all scripts.
class PreTokenizer {
public:
  // Throws TokenizerError when the pattern does not compile.
  explicit PreTokenizer(const std::string &pattern);

  // The pieces of well-formed UTF-8 text, in order; together they are the whole text.
  std::vector<std::string_view> split(std::string_view text) const;

private:
  struct CodeDeleter {
    void operator()(pcre2_real_code_8 *code) const;
  };
  std::unique_ptr<pcre2_real_code_8, CodeDeleter> code_;
};

} // namespace talvoro
