/*
 * Checks the fixed list of interface languages: its order, its raw values and the names shown for
 * them. Names are looked up in the real string tables with Japanese as the interface language, so
 * a translated name stands out from one that is not.
 */
#include "TalvoroCore/Localisation/AppLanguage.h"

#include "tests/TalvoroCore/LocalizationFixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using AppLanguageTest = LocalizationTest;

TEST_F(AppLanguageTest, TableInCaseOrderWithOnlySystemTranslated) {
  struct Row {
    AppLanguage language;
    const char *rawValue;
    const char *nameInJapaneseInterface;
  };
  const Row rows[] = {
      {AppLanguage::system, "system", "システム"}, {AppLanguage::english, "en", "English"},
      {AppLanguage::french, "fr", "Français"},     {AppLanguage::spanish, "es", "Español"},
      {AppLanguage::japanese, "ja", "日本語"},
  };
  useResources(TALVORO_SOURCE_RESOURCES);
  values().storedAppLanguage = "ja";
  // Stops the test on a mismatch, because the loop indexes allCases by the length of this table.
  ASSERT_EQ(AppLanguage::allCases.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row &row = rows[i];
    EXPECT_EQ(AppLanguage::allCases[i], row.language) << i;
    EXPECT_EQ(row.language.rawValue(), row.rawValue);
    EXPECT_EQ(row.language.id(), row.rawValue);
    EXPECT_EQ(AppLanguage::fromRawValue(row.rawValue), row.language);
    EXPECT_EQ(row.language.displayName(), row.nameInJapaneseInterface);
  }
  values().storedAppLanguage = "en";
  EXPECT_EQ(AppLanguage(AppLanguage::system).displayName(), "System");
}

TEST_F(AppLanguageTest, FromRawValueTakesOnlyExactRawValues) {
  // No case folding, no region suffix and no English names; unknown and empty text give no
  // language.
  for (const char *text : {"System", "EN", "english", "fr-FR", "de", ""}) {
    EXPECT_EQ(AppLanguage::fromRawValue(text), std::nullopt) << text;
  }
}

} // namespace
