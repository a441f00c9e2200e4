/*
 * Checks which text the voice preview starts with: the voice's own preview text, else the sample
 * sentence of a language taken from the first source that yields a known one. The sources are
 * tried in the order preview language, native language, transcript and system locale. The fixture
 * fixes that locale to Spanish so that the last step has a known result.
 */
#include "Talvoro/Interface/EditVoicePreviewText.h"

#include "Talvoro/Engines/VoiceDesignPrompt.h"
#include "TalvoroCore/Localisation/AppLocalization.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The braces fill VoiceProfile by position, so a change to the order of its fields has to be
// followed here.
VoiceProfile voiceWith(std::optional<std::string> previewText,
                       std::optional<std::string> previewLanguage,
                       std::optional<std::string> nativeLanguage, std::string transcript) {
  return {UUID::random(), "Mara",         "",           std::move(transcript), Date(0),
          std::nullopt,   nativeLanguage, std::nullopt, previewText,           previewLanguage,
          std::nullopt,   std::nullopt,   std::nullopt};
}

struct Case {
  const char *label;
  std::optional<std::string> previewText;
  std::optional<std::string> previewLanguage;
  std::optional<std::string> nativeLanguage;
  std::string transcript;
  SpeechLanguage expected;
};

class EditVoicePreviewTextTests : public ::testing::Test {
protected:
  void SetUp() override {
    // Starts from the system environment and replaces only the locale. The environment is shared
    // by the whole process, so TearDown has to put it back for later tests.
    auto environment = AppLocalization::Environment::system();
    environment.currentLocale = [] { return std::string("es-ES"); };
    AppLocalization::setEnvironment(environment);
  }
  void TearDown() override {
    AppLocalization::setEnvironment(AppLocalization::Environment::system());
  }
};

TEST_F(EditVoicePreviewTextTests, OwnTextElseTheSampleOfTheFirstKnownLanguage) {
  const std::string frenchWords =
      "Bonjour, je suis très heureux de vous parler aujourd'hui de notre projet.";
  // "klingon" is unknown, so the native "german" decides. "auto" is accepted and stops the search
  // before "french". The native value "none" is passed over and the words of the transcript give
  // French.
  const Case cases[] = {
      {"preview language", std::nullopt, "japanese", "french", frenchWords,
       SpeechLanguage::japanese},
      {"unknown preview language", std::nullopt, "klingon", "german", "", SpeechLanguage::german},
      {"auto is a language", std::nullopt, "auto", "french", "", SpeechLanguage::automatic},
      {"transcript", std::nullopt, std::nullopt, "none", frenchWords, SpeechLanguage::french},
      {"system default", std::nullopt, std::nullopt, std::nullopt, "", SpeechLanguage::spanish},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(EditVoicePreviewText::startValue(
                  voiceWith(c.previewText, c.previewLanguage, c.nativeLanguage, c.transcript)),
              VoiceDesignPrompt::sample(c.expected))
        << c.label;
  }
  // Own text wins even over a known preview language.
  EXPECT_EQ(
      EditVoicePreviewText::startValue(voiceWith("My own words.", "japanese", std::nullopt, "")),
      "My own words.");
}

} // namespace
