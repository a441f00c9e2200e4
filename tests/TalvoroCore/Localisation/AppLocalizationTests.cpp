/*
 * Tests how the interface language is chosen and how text is looked up in it. The stored setting
 * decides first, then the preferred languages, then English; the string table for that language
 * supplies the text, and the key itself is shown when nothing is found. Most tests set these
 * inputs through the fixture's values and written tables, while the last one reads the process
 * environment.
 */
#include "tests/TalvoroCore/LocalizationFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using AppLocalizationTest = LocalizationTest;

TEST_F(AppLocalizationTest, CurrentLanguageCodeFollowsStoredValueThenFirstPreferredLanguage) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> preferred;
    std::string expected;
  };
  // A region is cut off before comparing, so "fr-CA" gives "fr". A tag too short to be a language,
  // such as "f", and an empty list both end at English.
  const Case cases[] = {
      {std::nullopt, {"fr-CA", "en-US"}, "fr"},
      {"system", {"pt-BR", "fr-FR"}, "en"}, // only the first preferred language counts
      {"de", {"es-ES"}, "es"},              // not an interface language: like "system"
      {std::nullopt, {"FR"}, "en"},         // exact comparison
      {std::nullopt, {"ja"}, "ja"},
      {std::nullopt, {"f"}, "en"},
      {std::nullopt, {}, "en"},
      {"ja", {"fr-FR"}, "ja"},
      {"EN", {"es-419"}, "es"}, // only exact raw values are stored languages
      {"", {"fr"}, "fr"},
  };
  for (const auto &c : cases) {
    values().storedAppLanguage = c.stored;
    values().preferredLanguages = c.preferred;
    EXPECT_EQ(AppLocalization::currentLanguageCode(), c.expected)
        << c.stored.value_or("(none)") << " / "
        << (c.preferred.empty() ? "(none)" : c.preferred.front());
  }
}

// Nothing is reset between the lookups, so a language remembered from an earlier call would show
// up as the wrong word.
TEST_F(AppLocalizationTest, LooksUpTheCurrentLanguageAnewOnEveryCall) {
  writeTable("fr", "\"Ready\" = \"Prêt\";\n");
  writeTable("es", "\"Ready\" = \"Listo\";\n");
  writeTable("ja", "\"Ready\" = \"準備完了\";\n");
  values().storedAppLanguage = "fr";
  EXPECT_EQ(tr("Ready"), "Prêt");
  EXPECT_EQ(tr("Not in the table"), "Not in the table");
  values().storedAppLanguage = "es";
  EXPECT_EQ(tr("Ready"), "Listo");
  values().storedAppLanguage = "system";
  values().preferredLanguages = {"ja-JP"};
  EXPECT_EQ(tr("Ready"), "準備完了");
}

TEST_F(AppLocalizationTest, EmptyEnglishTableShowsEveryKeyUnchanged) {
  writeTable("en", "/* no entries */\n");
  writeTable("fr", "\"Ready\" = \"Prêt\";\n");
  values().storedAppLanguage = "en";
  // The keys include an empty one and one with a placeholder; without arguments, "%d" stays as
  // written.
  for (const char *key : {"Ready", "Take %d", "", "日本語"}) {
    EXPECT_EQ(tr(key), key);
  }
}

TEST_F(AppLocalizationTest, MissingLanguageFolderFallsBackToPreferredLanguagesThenEnglish) {
  struct Case {
    std::vector<std::string> preferred;
    bool withEnglish;
    std::string expected;
  };
  const Case cases[] = {
      {{"fr-CA"}, true, "Prêt"},
      {{"pt-BR", "fr"}, true, "Prêt"}, // the first preferred language that has a folder
      {{"de-DE"}, true, "Ready (en)"},
      {{"de-DE"}, false, "Ready"},
  };
  for (const auto &c : cases) {
    // The folder from the previous row would otherwise remain and hide the last row's outcome,
    // where only the key is left to show.
    std::filesystem::remove_all(resources() / "en.lproj");
    if (c.withEnglish) {
      writeTable("en", "\"Ready\" = \"Ready (en)\";\n");
    }
    writeTable("fr", "\"Ready\" = \"Prêt\";\n");
    values().storedAppLanguage = "ja"; // no ja.lproj
    values().preferredLanguages = c.preferred;
    EXPECT_EQ(tr("Ready"), c.expected) << c.preferred.front();
  }
  // A preferred language is never a path, even one that leads back to a folder.
  values().preferredLanguages = {"../" + resources().filename().string() + "/fr", "de"};
  EXPECT_EQ(tr("Ready"), "Ready");
}

TEST_F(AppLocalizationTest, UnreadableTableShowsKeysUntilItIsMended) {
  values().storedAppLanguage = "fr";
  // A syntax error makes the lookup show keys instead of failing. The later steps show that
  // mending or removing the file takes effect on the next call.
  writeTable("fr", "\"Ready\" = \"Prêt\"\n"); // no semicolon
  EXPECT_EQ(tr("Ready"), "Ready");
  writeTable("fr", "\"Ready\" = \"Prêt\";\n");
  EXPECT_EQ(tr("Ready"), "Prêt");
  std::filesystem::remove(resources() / "fr.lproj" / "Localizable.strings");
  EXPECT_EQ(tr("Ready"), "Ready");
}

TEST_F(AppLocalizationTest, NoResourcesFolderShowsEnglish) {
  useResources({});
  values().storedAppLanguage = "fr";
  EXPECT_EQ(tr("Ready"), "Ready");
}

TEST_F(AppLocalizationTest, TranslatesFirstThenFillsPayloadsLiterally) {
  // The translation swaps the two languages, so it numbers its placeholders: %2$@ takes the second
  // argument although it comes first.
  writeTable("fr", "\"Take %d\" = \"Prise %d\";\n"
                   "\"Translate %@ to %@?\" = \"Traduire vers le %2$@ depuis le %1$@ ?\";\n");
  values().storedAppLanguage = "fr";
  EXPECT_EQ(tr("Take %d", 2), "Prise 2");
  EXPECT_EQ(tr("Translate %@ to %@?", "japonais", "français"),
            "Traduire vers le français depuis le japonais ?");
  // Arguments that look like placeholders are inserted as plain text: the first one, "%2$@",
  // appears unchanged at the end and is not filled again.
  EXPECT_EQ(tr("Translate %@ to %@?", "%2$@", "%@ 100%"),
            "Traduire vers le %@ 100% depuis le %2$@ ?");
}

// The POSIX environment as the C library reads it; each row sets LC_ALL, LC_MESSAGES, LANG and
// LANGUAGE (empty: unset).
TEST(AppLocalizationSystem, ReadsLocaleAndPreferredLanguagesFromPosixEnvironment) {
  struct Case {
    const char *lcAll, *lcMessages, *lang, *language;
    std::string locale;
    std::vector<std::string> preferred;
  };
  // In the second row LANGUAGE is split at colons, its empty and "C" entries are dropped, and the
  // locale's own language is added last. Encoding and modifier are cut off, so "es_ES.UTF-8@euro"
  // becomes "es-ES".
  const Case cases[] = {
      {"", "", "fr_CA.UTF-8", "", "fr-CA", {"fr-CA"}},
      {"", "", "fr_CA.UTF-8", "ja_JP:en::C", "fr-CA", {"ja-JP", "en", "fr-CA"}},
      {"", "es_ES.UTF-8@euro", "en_US.UTF-8", "", "es-ES", {"es-ES"}},
      {"C.UTF-8", "", "fr_FR.UTF-8", "fr", "", {}}, // LC_ALL wins; C ignores LANGUAGE
      {"", "", "POSIX", "", "", {}},
      {"", "", "", "ja", "", {}},
  };
  const char *names[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
  // The environment belongs to the whole process, so the old values are kept, with unset told
  // apart from empty, and put back at the end.
  std::vector<std::optional<std::string>> saved;
  for (const char *name : names) {
    const char *value = std::getenv(name);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  // Created once, before the variables change, so the rows also show that the environment is read
  // at each call.
  const auto environment = AppLocalization::Environment::system();
  for (const auto &c : cases) {
    const char *settings[] = {c.lcAll, c.lcMessages, c.lang, c.language};
    for (int i = 0; i < 4; ++i) {
      *settings[i] ? setenv(names[i], settings[i], 1) : unsetenv(names[i]);
    }
    // EXPECT rather than ASSERT lets the test go on after a mismatch and reach the loop that
    // restores the variables.
    EXPECT_EQ(environment.currentLocale(), c.locale) << c.lang;
    EXPECT_EQ(environment.preferredLanguages(), c.preferred) << c.lang;
  }
  for (int i = 0; i < 4; ++i) {
    saved[i] ? setenv(names[i], saved[i]->c_str(), 1) : unsetenv(names[i]);
  }
}

} // namespace
