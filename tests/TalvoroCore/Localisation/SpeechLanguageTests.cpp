/*
 * Checks how a speech language maps to its raw value, display name, locale code and recognition
 * locale, and how the system locale picks the default one. The tests run on the fixture's
 * replaceable environment: writing to `values()` changes what the next call reads, without
 * installing the environment again. The fixture's own resources folder holds no tables here, so
 * names are expected in English until a test switches to the shipped ones.
 */
#include "TalvoroCore/Localisation/SpeechLanguage.h"

#include "tests/TalvoroCore/LocalizationFixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using SpeechLanguageTest = LocalizationTest;

TEST_F(SpeechLanguageTest, TableInCaseOrder) {
  struct Row {
    SpeechLanguage language;
    const char *rawValue;
    const char *displayName;
    std::optional<std::string_view> localeLanguage;
    const char *recognitionLocale;
  };
  // Only the automatic row follows this locale. French must still give fr-FR, so a row that echoed
  // the system locale would fail.
  values().currentLocale = "fr-CA";
  const Row rows[] = {
      {SpeechLanguage::automatic, "auto", "Automatic", std::nullopt, "fr-CA"},
      {SpeechLanguage::english, "english", "English", "en", "en-US"},
      {SpeechLanguage::french, "french", "French", "fr", "fr-FR"},
      {SpeechLanguage::spanish, "spanish", "Spanish", "es", "es-ES"},
      {SpeechLanguage::japanese, "japanese", "Japanese", "ja", "ja-JP"},
      {SpeechLanguage::chinese, "chinese", "Chinese", "zh-Hans", "zh-CN"},
      {SpeechLanguage::korean, "korean", "Korean", "ko", "ko-KR"},
      {SpeechLanguage::german, "german", "German", "de", "de-DE"},
      {SpeechLanguage::italian, "italian", "Italian", "it", "it-IT"},
      {SpeechLanguage::portuguese, "portuguese", "Portuguese", "pt", "pt-PT"},
      {SpeechLanguage::russian, "russian", "Russian", "ru", "ru-RU"},
  };
  // Fatal on purpose: the loop indexes allCases by row number and would read past the end of a
  // shorter list.
  ASSERT_EQ(SpeechLanguage::allCases.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row &row = rows[i];
    EXPECT_EQ(SpeechLanguage::allCases[i], row.language) << i;
    EXPECT_EQ(row.language.rawValue(), row.rawValue);
    EXPECT_EQ(row.language.id(), row.rawValue);
    EXPECT_EQ(SpeechLanguage::fromRawValue(row.rawValue), row.language);
    EXPECT_EQ(row.language.displayName(), row.displayName);
    EXPECT_EQ(row.language.localeLanguage(), row.localeLanguage) << row.rawValue;
    EXPECT_EQ(row.language.recognitionLocale(), row.recognitionLocale);
  }
}

TEST_F(SpeechLanguageTest, FromRawValueTakesOnlyExactRawValues) {
  // Near misses: another case, a locale code, a trailing space, and "automatic", whose raw value
  // is "auto".
  for (const char *text : {"Auto", "en", "English", "FRENCH", "french ", "", "automatic"}) {
    EXPECT_EQ(SpeechLanguage::fromRawValue(text), std::nullopt) << text;
  }
}

TEST_F(SpeechLanguageTest, SystemDefaultFollowsTheLanguageOfTheSystemLocale) {
  struct Case {
    const char *locale;
    SpeechLanguage expected;
  };
  // The part before "-" or "_" decides, so "es_MX" gives Spanish. German and Portuguese fall back
  // to English although both are cases of their own.
  const Case cases[] = {
      {"fr-FR", SpeechLanguage::french},  {"fr", SpeechLanguage::french},
      {"es_MX", SpeechLanguage::spanish}, {"ja-JP", SpeechLanguage::japanese},
      {"de-DE", SpeechLanguage::english}, {"pt-BR", SpeechLanguage::english},
      {"FR-fr", SpeechLanguage::english}, // exact comparison
      {"", SpeechLanguage::english},      // no language code
      {"-US", SpeechLanguage::english},
  };
  for (const auto &c : cases) {
    values().currentLocale = c.locale;
    EXPECT_EQ(SpeechLanguage::systemDefault(), c.expected) << c.locale;
  }
}

TEST_F(SpeechLanguageTest, AutomaticRecognitionLocaleIsTheLocaleAtTheMomentOfTheCall) {
  values().currentLocale = "ja-JP";
  EXPECT_EQ(SpeechLanguage(SpeechLanguage::automatic).recognitionLocale(), "ja-JP");
  // The locale comes back whole, es-MX, and not as the es-ES of the Spanish case.
  values().currentLocale = "es-MX";
  EXPECT_EQ(SpeechLanguage(SpeechLanguage::automatic).recognitionLocale(), "es-MX");
}

TEST_F(SpeechLanguageTest, DisplayNameFollowsTheInterfaceLanguage) {
  useResources(TALVORO_SOURCE_RESOURCES);
  // One object lives through all three changes, so its name has to be looked up at each call.
  const SpeechLanguage german = SpeechLanguage::german;
  values().storedAppLanguage = "fr";
  EXPECT_EQ(german.displayName(), "Allemand");
  values().storedAppLanguage = "ja";
  EXPECT_EQ(german.displayName(), "ドイツ語");
  values().storedAppLanguage = "en";
  EXPECT_EQ(german.displayName(), "German");
}

} // namespace
