#include "TalvoroCore/Text/SpeechTranscript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// `count` words of `letters` letters each, separated by single spaces.
std::string words(int count, int letters) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += (i == 0 ? "" : " ") + std::string(static_cast<std::size_t>(letters), 'a');
  }
  return text;
}

// `count` hiragana, unspaced.
std::string kana(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "あ";
  }
  return text;
}

TEST(SpeechTranscript, SanitizedTrimsAndEmptiesTextsWithoutWords) {
  struct Case {
    std::string transcript;
    std::string expected;
  };
  const Case cases[] = {
      {"  Hello there \n", "Hello there"},
      {"\xC2\xA0\tBonjour\xE3\x80\x80\r\n", "Bonjour"}, // no-break and ideographic spaces
      {"", ""},
      {" \n\t ", ""},
      // Placeholders for non-speech, in any case, with accents, surrounded by spaces.
      {"[music]", ""},
      {"[Music]", ""},
      {"(SILENCE)", ""},
      {"[Musíque]", ""},
      {"  (bruit) \n", ""},
      {"[NOISE]", ""},
      {"(musique)", ""},
      {"[music] hello", "[music] hello"},
      {"[musics]", "[musics]"},
      // Fewer than two letters, marks or numbers.
      {"a", ""},
      {"?!", ""},
      {"...", ""},
      {"…", ""},
      {"ok", "ok"},
      {"42", "42"},
      {"語。", ""},
      {"日本", "日本"},
      {"Éa", "Éa"}, // kept as written, accents and case included
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SpeechTranscript::sanitized(c.transcript), c.expected) << c.transcript;
  }
}

TEST(SpeechTranscript, ConditioningTextKeepsOnlyPlausibleRates) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double infinity = std::numeric_limits<double>::infinity();
  const std::string tenWords = words(10, 5); // 10 words, 50 letters
  const std::string many = words(200, 8);
  const std::string spacedKana = kana(10) + " " + kana(10) + " " + kana(5);
  struct Case {
    std::string transcript;
    double duration;
    bool accepted;
  };
  const Case cases[] = {
      // Short clips are not judged, however long the text.
      {many, 0.2, true},
      {many, -1, true},
      {many, -infinity, true},
      {many, 0.3499, true},
      {many, 0.35, false},
      {words(2, 3), 0.35, true},
      {"hello world", nan, false},
      {"hello world", infinity, false},
      {"[music]", 0.2, false}, // sanitised first
      // Words: 0.25 to 5.8 per second; characters: 1 to 34 per second.
      {tenWords, 4, true},  // 2.5 words, 12.5 characters per second
      {tenWords, 1, false}, // 10 words per second
      {"hello", 5, false},  // 0.2 words per second
      {words(29, 2), 5, true},
      {words(30, 2), 5, false},
      {words(2, 17), 1, true}, // exactly 34 characters per second
      {words(1, 35), 1, false},
      {"ab", 3, false}, // under 1 character per second
      // Unspaced Japanese, Chinese or Korean is judged by characters alone: 0.5 to 16 a second.
      {kana(24), 3, true},
      {kana(24), 1, false},
      {kana(16), 1, true},
      {kana(17), 1, false},
      {kana(2), 4, true},
      {kana(2), 4.01, false},
      {"안녕 하세요", 1, true},
      // Three pieces or more fall under the word rule, whatever the script.
      {spacedKana, 1, true},
  };
  for (const auto &c : cases) {
    const std::string expected = c.accepted ? SpeechTranscript::sanitized(c.transcript) : "";
    EXPECT_EQ(SpeechTranscript::conditioningText(c.transcript, c.duration), expected)
        << c.transcript.substr(0, 40) << " over " << c.duration;
  }
}

} // namespace
