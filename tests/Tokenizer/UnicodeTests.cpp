#include "Tokenizer/TokenizerError.h"
#include "Tokenizer/Unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string replacement = "\xEF\xBF\xBD";

TEST(Unicode, RepairReplacesEachIllFormedStretchOnce) {
  struct Case {
    std::string text;
    std::string repaired;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, // U+1F600, well-formed
      {"\xC3", replacement},                    // truncated two-byte form
      {"\xE2\x82x", replacement + "x"},         // truncated three-byte form: one stretch
      {"\xF0\x9F\x98", replacement},            // truncated four-byte form
      {"\xC0\xAF", replacement + replacement},  // overlong "/"
      {"\xED\xA0\x80", replacement + replacement + replacement}, // surrogate U+D800
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement}, // > U+10FFFF
      {"\xC3\xA9\xFF", "\xC3\xA9" + replacement}, // "é" then a byte that never occurs
  };
  for (const Case &c : cases) {
    EXPECT_EQ(talvoro::repairUtf8(c.text), c.repaired) << testing::PrintToString(c.text);
    EXPECT_EQ(talvoro::isValidUtf8(c.text), c.repaired == c.text) << testing::PrintToString(c.text);
  }
}

TEST(Unicode, NfcComposes) {
  struct Case {
    std::string text;
    std::string composed;
  };
  const Case cases[] = {
      {"e\xCC\x81", "\xC3\xA9"},                                      // e + combining acute: é
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C"},       // Hangul jamo: 한
      {"\xE2\x84\xAB", "\xC3\x85"},                                   // ANGSTROM SIGN: Å
      {"d\xC3\xA9j\xC3\xA0 \xD0\xB9", "d\xC3\xA9j\xC3\xA0 \xD0\xB9"}, // already composed
      {"", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(talvoro::toNfc(c.text), c.composed) << testing::PrintToString(c.text);
  }
}

} // namespace
