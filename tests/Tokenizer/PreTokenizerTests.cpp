#include "Tokenizer/PreTokenizer.h"

#include "Tokenizer/TokenizerError.h"
#include "tools/TestModels/TestTokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

Pieces split(const talvoro::PreTokenizer &preTokenizer, const std::string &text) {
  const auto views = preTokenizer.split(text);
  return Pieces(views.begin(), views.end());
}

TEST(PreTokenizer, SplitsWithTheTokenizersPattern) {
  struct Case {
    std::string text;
    Pieces pieces;
  };
  const Case cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"I'M here, don't", {"I", "'M", " here", ",", " don", "'t"}}, // contractions, any case
      {"a   b", {"a", "  ", " b"}},                                 // the space before b stays
      {"x\n\n  y", {"x", "\n\n", " ", " y"}},
      {"2024", {"2", "0", "2", "4"}},
      {"Ünï!", {"Ünï", "!"}},             // letters of any script
      {"你好，世界", {"你好", "，世界"}}, // one leading non-letter joins a letter run
      // Two ideographic spaces are white space only with Unicode properties on.
      {"a\xE3\x80\x80\xE3\x80\x80"
       "b",
       {"a", "\xE3\x80\x80",
        "\xE3\x80\x80"
        "b"}},
      {"  ", {"  "}},
      {"", {}},
  };
  const talvoro::PreTokenizer preTokenizer(talvoro::testmodels::testSplitPattern);
  for (const Case &c : cases) {
    EXPECT_EQ(split(preTokenizer, c.text), c.pieces) << testing::PrintToString(c.text);
  }
}

TEST(PreTokenizer, KeepsTheTextBetweenMatches) {
  EXPECT_EQ(split(talvoro::PreTokenizer("[0-9]+"), "ab12cd3"), (Pieces{"ab", "12", "cd", "3"}));
  // A pattern that can match empty text still splits and ends.
  EXPECT_EQ(split(talvoro::PreTokenizer("x*"), "axxbé"), (Pieces{"a", "xx", "bé"}));
}

TEST(PreTokenizer, RefusesAPatternThatDoesNotCompile) {
  EXPECT_THROW(talvoro::PreTokenizer("(\\p{L}"), talvoro::TokenizerError);
}

} // namespace
