/*
 * Checks how the start text of a voice preview is chosen. The voice's own text wins; without it
 * the preview language, the native language, the language of the transcript and the system's
 * language are tried in that order, and the sample of the first known one is used.
 */
#include "Talvoro/EditVoicePreviewText.h"

#include "Talvoro/VoiceDesignPrompt.h"
#include "TalvoroCore/AppLocalization.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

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
    auto environment = AppLocalization::Environment::system();
    // The last row of the table names no language, so its Spanish result comes from this locale.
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
  // An unknown "klingon" is passed over for German, and "none" for the French of the transcript,
  // while "auto" stops the search.
  const Case cases[] = {
      {"preview language", std::nullopt, "japanese", "french", frenchWords,
       SpeechLanguage::japanese},
      {"unknown preview language", std::nullopt, "klingon", "german", "", SpeechLanguage::german},
      {"auto is a language", std::nullopt, "auto", "french", "", SpeechLanguage::automatic},
      {"transcript", std::nullopt, std::nullopt, "none", frenchWords, SpeechLanguage::french},
      {"system default", std::nullopt, std::nullopt, std::nullopt, "", SpeechLanguage::spanish},
  };
  for (const Case &c : cases) {
    VoiceProfile voice;
    voice.previewText = c.previewText;
    voice.previewLanguage = c.previewLanguage;
    voice.nativeLanguage = c.nativeLanguage;
    voice.transcript = c.transcript;
    EXPECT_EQ(EditVoicePreviewText::startValue(voice), VoiceDesignPrompt::sample(c.expected))
        << c.label;
  }
  VoiceProfile voice;
  voice.previewText = "My own words.";
  // Own text is returned as it stands, though this language would give a Japanese sample.
  voice.previewLanguage = "japanese";
  EXPECT_EQ(EditVoicePreviewText::startValue(voice), "My own words.");
}

} // namespace
