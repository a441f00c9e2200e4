/*
 * Checks how text is rewritten before it is spoken: replacements, numbers, clock times, French
 * euro amounts, version marks, initialisms and sentences run together. The tests are mainly tables
 * of inputs and expected texts, passed to SpeechTextNormalizer::normalize through a thin wrapper.
 * Number words in the expected texts are built at run time by spelled, which asks ICU for the
 * locale's spell-out rules, and the en and fr overloads fix that locale. The words around the
 * numbers, such as "o'clock" or "heures", are written literally, so a change to them fails here.
 */
#include "TalvoroCore/Text/SpeechTextNormalizer.h"

#include <gtest/gtest.h>

#include <unicode/rbnf.h>

#include <cstdint>
#include <map>
#include <string>

// The expected words come from the platform's own spell-out rules, so these tests pin where the
// words go and what surrounds them, not the wording of one ICU version.

namespace {

using Replacements = std::map<std::string, std::string>;

// The type of the number picks ICU's format overload: an int64_t is spelled as a whole number, a
// double with its decimals. Tests must therefore pass the type that matches the reading they
// expect.
template <typename Number> std::string spelled(const char *locale, Number number) {
  UErrorCode status = U_ZERO_ERROR;
  // The locale lookup and the constructor share one status. ICU functions do nothing once it holds
  // a failure, so the single check below covers both steps.
  icu::RuleBasedNumberFormat format(icu::URBNF_SPELLOUT,
                                    icu::Locale::forLanguageTag(locale, status), status);
  // This is EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // that return void.
  EXPECT_TRUE(U_SUCCESS(status)) << locale;
  icu::UnicodeString words;
  format.format(number, words);
  std::string text;
  // toUTF8String appends to its target, which is why text starts out empty.
  words.toUTF8String(text);
  return text;
}

// Callers write int64_t{7} rather than 7: a plain int converts equally well to int64_t and to
// double, so the call would be ambiguous between the two overloads.
std::string en(int64_t number) {
  return spelled("en-US", number);
}
std::string en(double number) {
  return spelled("en-US", number);
}
std::string fr(int64_t number) {
  return spelled("fr-FR", number);
}
std::string fr(double number) {
  return spelled("fr-FR", number);
}

std::string normalize(const std::string &text, const std::string &language,
                      const Replacements &replacements = {}) {
  return SpeechTextNormalizer::normalize(text, language, replacements);
}

struct Case {
  std::string text;
  std::string expected;
};

// The failure message carries the language and the input, since a line number alone would not tell
// which row of a table failed.
void expectNormalized(const std::string &language, const std::vector<Case> &cases) {
  for (const auto &c : cases) {
    EXPECT_EQ(normalize(c.text, language), c.expected) << language << ": " << c.text;
  }
}

TEST(SpeechTextNormalizer, RecognisesLanguagesByTheTableOnly) {
  struct Row {
    std::string language;
    const char *locale; // nullptr: not recognised
  };
  // Names are matched without regard to case, and with "_" as good as "-", but nothing is trimmed
  // or guessed: "french " with a trailing space and "fr-ca" are both unknown.
  const Row rows[] = {
      {"french", "fr-FR"},  {"fr", "fr-FR"},      {"FR", "fr-FR"},      {"fr_FR", "fr-FR"},
      {"Fr-Fr", "fr-FR"},   {"en-GB", "en-US"},   {"english", "en-US"}, {"es", "es-ES"},
      {"ja_JP", "ja-JP"},   {"zh-Hans", "zh-CN"}, {"chinese", "zh-CN"}, {"ko", "ko-KR"},
      {"de-de", "de-DE"},   {"italian", "it-IT"}, {"pt-BR", "pt-PT"},   {"pt", "pt-PT"},
      {"ru_RU", "ru-RU"},   {"auto", nullptr},    {"fr-ca", nullptr},   {"", nullptr},
      {"french ", nullptr}, {"zh-hant", nullptr}, {"deutsch", nullptr},
  };
  for (const auto &row : rows) {
    // The probe text holds a number and an initialism. A known language changes both, to the words
    // for 12 and "U, S, A", while an unknown one must leave the whole text untouched.
    const std::string expected =
        row.locale == nullptr ? "12 U.S.A." : spelled(row.locale, int64_t{12}) + " U, S, A";
    EXPECT_EQ(normalize("12 U.S.A.", row.language), expected) << row.language;
  }
  // European Portuguese words also for Brazil: a thousand million, not a billion.
  EXPECT_EQ(normalize("1000000000", "pt-br"), spelled("pt-PT", int64_t{1000000000}));
}

TEST(SpeechTextNormalizer, ReplacesSourcesAsWholeWordsInAnyCase) {
  // Digits and accented letters count as parts of a word, so "NASA2" and "éNASA" stay, while an
  // apostrophe or a bracket ends one and "NASA's" is replaced.
  const Replacements nasa = {{"NASA", "Nay-sa"}};
  struct Row {
    std::string text;
    Replacements replacements;
    std::string language;
    std::string expected;
  };
  // Longer sources go first, whatever the order of the map. "NASA" sorts before "NASA TV", yet
  // "NASA TV" becomes "the agency channel" and not "the agency TV". In the same way "ABC" first
  // gives "XY Z", and then "Z" gives "XY zed".
  const Row rows[] = {
      {"NASA's probe", nasa, "english", "Nay-sa's probe"},
      {"(NASA)", nasa, "english", "(Nay-sa)"},
      {"nasa, Nasa", nasa, "english", "Nay-sa, Nay-sa"},
      {"NASAL NASA2 2NASA éNASA", nasa, "english", "NASAL NASA2 2NASA éNASA"},
      {"NASA", nasa, "auto", "Nay-sa"}, // for every language, known or not
      {"NASA TV and NASA",
       {{"NASA", "the agency"}, {"NASA TV", "the agency channel"}},
       "english",
       "the agency channel and the agency"},
      // A shorter source may match inside what a longer one put in.
      {"ABC", {{"ABC", "XY Z"}, {"Z", "zed"}}, "english", "XY zed"},
      // The replacement is inserted as it is.
      {"NASA", {{"NASA", R"($0 \1 $$)"}}, "auto", R"($0 \1 $$)"},
      // Sources are literal texts, metacharacters and all.
      {"C++ and C", {{"C++", "see plus plus"}}, "english", "see plus plus and C"},
      {"axb a.b", {{"a.b", "dot"}}, "english", "axb dot"},
      {R"(say \E(x) or [x]+)",
       {{R"(\E(x))", "quoted"}, {"[x]+", "set"}},
       "auto",
       "say quoted or set"},
      {"$5 (Q) ^x|y",
       {{"$5", "five"}, {"(Q)", "queue"}, {"^x|y", "either"}},
       "auto",
       "five queue either"},
      // Empty sides are skipped.
      {"B x", {{"", "x"}, {"B", ""}}, "english", "B x"},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(normalize(row.text, row.language, row.replacements), row.expected) << row.text;
  }
}

TEST(SpeechTextNormalizer, SpeaksEnglishClockTimes) {
  // Hours run from 0 to 23 and minutes from 0 to 59, and ":" or "h" may separate them. Zero
  // minutes give "o'clock", 1 to 9 take "oh", and 10 upwards follow the hour directly. Beyond
  // those ranges the colon stays between two separately spelled numbers.
  expectNormalized("english",
                   {
                       {"7:00", en(int64_t{7}) + " o'clock"},
                       {"9:05", en(int64_t{9}) + " oh " + en(int64_t{5})},
                       {"9:09", en(int64_t{9}) + " oh " + en(int64_t{9})},
                       {"10:30", en(int64_t{10}) + " " + en(int64_t{30})},
                       {"9:10", en(int64_t{9}) + " " + en(int64_t{10})},
                       {"at 23 : 59.", "at " + en(int64_t{23}) + " " + en(int64_t{59}) + "."},
                       {"0h00", en(int64_t{0}) + " o'clock"},
                       // No time: each number is spelled on its own.
                       {"24:00", en(int64_t{24}) + ":" + en(int64_t{0})},
                       {"12:60", en(int64_t{12}) + ":" + en(int64_t{60})},
                   });
}

TEST(SpeechTextNormalizer, SpeaksFrenchClockTimes) {
  // Only the hour 1 is singular, with the fixed words "une heure"; 0 takes "heures" like the rest.
  // "1h" without minutes is no time, and its digit touches a letter, so it is not spelled as a
  // number either.
  expectNormalized("french", {
                                 {"1h15", "une heure " + fr(int64_t{15})},
                                 {"01h00", "une heure"},
                                 {"14 h 30", fr(int64_t{14}) + " heures " + fr(int64_t{30})},
                                 {"21h00", fr(int64_t{21}) + " heures"},
                                 {"0:05", fr(int64_t{0}) + " heures " + fr(int64_t{5})},
                                 {"1h", "1h"},
                                 {"à 1h.", "à 1h."},
                             });
}

TEST(SpeechTextNormalizer, SpeaksClockTimesInEachLanguage) {
  struct Row {
    std::string language;
    const char *locale;
    std::string hourSuffix;    // after the words for 8 in 8:00
    std::string minutesInfix;  // between the words for 8 and 15 in 8:15
    std::string minutesSuffix; // after them
  };
  // On the full hour the minutes are dropped, so only hourSuffix follows the hour. It is empty for
  // Italian, where 8:00 is just the word for 8.
  const Row rows[] = {
      {"german", "de-DE", " Uhr", " Uhr ", ""},
      {"italian", "it-IT", "", " e ", ""},
      {"portuguese", "pt-PT", " horas", " horas e ", ""},
      {"spanish", "es-ES", " horas", " horas ", ""},
      {"japanese", "ja-JP", "時", "時", "分"},
      {"chinese", "zh-CN", "点", "点", "分"},
      {"korean", "ko-KR", "시", "시 ", "분"},
      {"russian", "ru-RU", " часов", " часов ", " минут"},
  };
  for (const auto &row : rows) {
    const std::string h = spelled(row.locale, int64_t{8});
    const std::string m = spelled(row.locale, int64_t{15});
    EXPECT_EQ(normalize("8:00", row.language), h + row.hourSuffix) << row.language;
    EXPECT_EQ(normalize("8:15", row.language), h + row.minutesInfix + m + row.minutesSuffix)
        << row.language;
  }
  EXPECT_EQ(normalize("9:30", "japanese"),
            spelled("ja-JP", int64_t{9}) + "時" + spelled("ja-JP", int64_t{30}) + "分");
}

TEST(SpeechTextNormalizer, SpellsDecimalGroupedAndWholeNumbers) {
  // Comma and point are both decimal marks, even in English, so "1,234" is 1.234; only spaces
  // group thousands. "2.5.1" is read as 2.5 followed by 1. Twelve digits are still spelled,
  // thirteen are left as they are, and so are digits that touch a letter.
  expectNormalized("english", {
                                  {"3,5 or 3.5", en(3.5) + " or " + en(3.5)},
                                  {"1,234", en(1.234)},
                                  {"2.5.1", en(2.5) + ". " + en(int64_t{1})},
                                  {"1 234 567", en(int64_t{1234567})},
                                  {"999999999999", en(int64_t{999999999999})},
                                  {"1234567890123", "1234567890123"},
                                  {"007", en(int64_t{7})},
                                  {"2nd A4 mp3", "2nd A4 mp3"},
                                  {"\u0663 \u0663.\u0665", "\u0663 \u0663.\u0665"}, // other digits
                                  {"", ""},
                              });
  // The narrow no-break space U+202F and the no-break space U+00A0 group digits as a plain space
  // does. "12,5 €" has a single decimal, so it is read as a decimal number and the sign stays.
  expectNormalized("french", {
                                 {"1\u202F234,56", fr(1234.56)},
                                 {"1\u00A0234", fr(int64_t{1234})},
                                 {"12,5 €", fr(12.5) + " €"},
                             });
}

TEST(SpeechTextNormalizer, SpeaksFrenchEuroAmounts) {
  const std::string twelveFifty = fr(int64_t{12}) + " euros et " + fr(int64_t{50}) + " centimes";
  // An amount needs two decimals and a whole currency word, so "3,20 eurosx" falls back to the
  // number 3.2. Euros and centimes each take the singular for 1 on their own, and zero centimes
  // are spoken, in the plural.
  expectNormalized(
      "french",
      {
          {"12,50 €", twelveFifty},
          {"12,50 EUROS", twelveFifty},
          {"12,50euro", fr(int64_t{12}) + " euros et " + fr(int64_t{50}) + " centimes"},
          {"1,01 €", fr(int64_t{1}) + " euro et " + fr(int64_t{1}) + " centime"},
          {"1,00 €", fr(int64_t{1}) + " euro et " + fr(int64_t{0}) + " centimes"},
          {"1 000 000,00 €", fr(int64_t{1000000}) + " euros et " + fr(int64_t{0}) + " centimes"},
          {"3,20 eurosx", fr(3.2) + " eurosx"},
      });
  // Only French has euro amounts.
  EXPECT_EQ(normalize("12,50 €", "english"), en(12.5) + " €");
}

TEST(SpeechTextNormalizer, ReadsVersionsInitialismsAndJoinedSentences) {
  // Two groups after the "v" are read as one decimal number, with a comma as good as a point. A
  // lone "V2" keeps its digit because it touches a letter. Only runs of capitals count as
  // initialisms: "U.K." becomes "U, K", while "e.g." and "A.b." just gain a space after the inner
  // point.
  expectNormalized(
      "english",
      {
          {"V2.1", "version " + en(2.1)},
          {"v10,5", "version " + en(10.5)},
          // Three groups or more: each group whole, so no digit is lost.
          {"V1.2.3", "version " + en(int64_t{1}) + ", " + en(int64_t{2}) + ", " + en(int64_t{3})},
          {"v2.0.10.4", "version " + en(int64_t{2}) + ", " + en(int64_t{0}) + ", " +
                            en(int64_t{10}) + ", " + en(int64_t{4})},
          {"V2", "V2"},
          {"U.S.A.", "U, S, A"},
          {"the U.K. team", "the U, K team"},
          {"e.g.", "e. g."},
          {"A.b.", "A. b."},
          {"Wait…What?No!Yes", "Wait… What? No! Yes"},
      });
  // A closing quotation mark stays with the sentence it ends, so the space goes after the mark and
  // not after the point.
  expectNormalized("french", {
                                 {"Bonjour.Ça va?Oui", "Bonjour. Ça va? Oui"},
                                 {"fin.»Puis", "fin.» Puis"},
                                 {"« dit.\"Alors", "« dit.\" Alors"},
                                 {"www.exemple.fr", "www. exemple. fr"},
                             });
}

} // namespace
