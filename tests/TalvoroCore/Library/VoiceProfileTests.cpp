/*
 * Checks the plain data of a voice without touching the disk. Profiles are built in memory and
 * asked which language variants to show; equality is tested where absent and empty fields meet;
 * and a variant's language text is mapped to a speech language and, where there is one, an
 * interface code.
 */
#include "TalvoroCore/Library/VoiceProfile.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Variants = std::vector<VoiceLanguageVariant>;

// Id, name and date are fixed, so two calls with the same arguments must give equal profiles.
VoiceProfile voice(std::optional<std::string> nativeLanguage,
                   std::optional<Variants> variants = std::nullopt) {
  return VoiceProfile{UUID::fromString("3F2504E0-4F89-11D3-9A0C-0305E82C3301").value(),
                      "Voice",
                      "3F2504E0-4F89-11D3-9A0C-0305E82C3301.wav",
                      "",
                      Date(0),
                      std::nullopt,
                      std::move(nativeLanguage),
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::move(variants),
                      std::nullopt};
}

TEST(VoiceProfile, DisplayedLanguageVariants) {
  const VoiceLanguageVariant accented{"english", "french", false};
  struct Case {
    VoiceProfile voice;
    Variants expected;
  };
  // A non-empty list is shown as stored, even without the native language in it. An empty or
  // absent list gives one native variant made from nativeLanguage, provided that is an exact raw
  // value: "german" works, "German" and "klingon" give nothing.
  const Case cases[] = {
      {voice("french", Variants{accented}), {accented}},
      {voice("german", Variants{}), {{"german", std::nullopt, true}}},
      {voice("auto"), {{"auto", std::nullopt, true}}},
      {voice("klingon", Variants{}), {}},
      {voice("German"), {}},
      {voice(std::nullopt), {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.voice.displayedLanguageVariants(), c.expected)
        << c.voice.nativeLanguage.value_or("(none)");
  }
}

TEST(VoiceProfile, EqualityTellsAbsentFromEmpty) {
  EXPECT_EQ(voice("french"), voice("french"));
  EXPECT_NE(voice("french"), voice(std::nullopt));
  EXPECT_NE(voice("french", Variants{}), voice("french"));
  // emplace() makes a map that is present but empty, which must differ from no map at all.
  VoiceProfile withMap = voice("french");
  withMap.previewFilenamesByLanguage.emplace();
  EXPECT_NE(withMap, voice("french"));
  EXPECT_FALSE(voice("french").isBuiltIn());
}

TEST(VoiceLanguageVariant, LanguagesAndInterfaceCodes) {
  struct Case {
    const char *language;
    std::optional<SpeechLanguage> speechLanguage;
    std::optional<std::string_view> appLanguageCode;
  };
  // Korean and "auto" are speech languages without an interface code. Matching is exact, so
  // neither "French" nor the code "fr" is accepted.
  const Case cases[] = {
      {"english", SpeechLanguage::english, "en"},
      {"french", SpeechLanguage::french, "fr"},
      {"spanish", SpeechLanguage::spanish, "es"},
      {"japanese", SpeechLanguage::japanese, "ja"},
      {"korean", SpeechLanguage::korean, std::nullopt},
      {"auto", SpeechLanguage::automatic, std::nullopt},
      {"French", std::nullopt, std::nullopt},
      {"fr", std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    const VoiceLanguageVariant variant{c.language, std::nullopt, true};
    EXPECT_EQ(variant.id(), c.language);
    EXPECT_EQ(variant.speechLanguage(), c.speechLanguage) << c.language;
    EXPECT_EQ(variant.appLanguageCode(), c.appLanguageCode) << c.language;
  }
  // Compared and hashed over all three fields.
  const std::hash<VoiceLanguageVariant> hash;
  // Equal values must hash alike. Unequal ones are checked with != only, since hashes may collide.
  // An empty accent differs from an absent one.
  const VoiceLanguageVariant plain{"english", std::nullopt, false};
  EXPECT_EQ(hash(plain), hash(VoiceLanguageVariant{"english", std::nullopt, false}));
  EXPECT_NE(plain, (VoiceLanguageVariant{"english", std::nullopt, true}));
  EXPECT_NE(plain, (VoiceLanguageVariant{"english", "", false}));
}

} // namespace
