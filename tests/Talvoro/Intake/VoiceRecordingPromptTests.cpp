/*
 * Pins the sentences a person reads aloud when recording a voice sample, one fixed passage for
 * each of the ten named languages. The automatic choice has no passage of its own: it is resolved
 * through the locale that AppLocalization's environment reports. That environment is shared by the
 * whole process, so the second test replaces it for each row and puts the system one back at the
 * end.
 */
#include "Talvoro/Intake/VoiceRecordingPrompt.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

#include <gtest/gtest.h>

namespace {

TEST(VoiceRecordingPrompt, GivesThePassageOfEachLanguage) {
  struct Case {
    SpeechLanguage language;
    std::string_view passage;
  };
  const Case cases[] = {
      {SpeechLanguage::english,
       "Hello, I take my time and speak clearly. My voice rises, falls, then finds a natural, warm "
       "and precise rhythm as each sentence changes."},
      {SpeechLanguage::french,
       "Bonjour, je prends le temps de parler clairement. Ma voix monte, descend, puis retrouve un "
       "rythme naturel, chaleureux et précis quand chaque phrase change."},
      {SpeechLanguage::spanish,
       "Hola, me tomo el tiempo de hablar con claridad. Mi voz sube, baja y recupera un ritmo "
       "natural, cálido y preciso cuando cambia cada frase."},
      {SpeechLanguage::japanese, "こんにちは。言葉をはっきり丁寧に話します。声の高さと速さを少し変"
                                 "えながら、自然で温かな気持ちを伝えます。"},
      {SpeechLanguage::chinese, "你好，我会清楚而从容地说出每个词。声音时而升高，时而放缓，然后用自"
                                "然、温暖而准确的节奏讲完这段话。"},
      {SpeechLanguage::korean, "안녕하세요. 모든 단어를 또렷하고 편안하게 말합니다. 목소리의 "
                               "높이와 속도를 조금 바꾸며 자연스럽고 따뜻한 느낌을 전합니다."},
      {SpeechLanguage::german,
       "Hallo, ich nehme mir Zeit und spreche deutlich. Meine Stimme steigt, fällt und findet "
       "einen natürlichen, warmen und präzisen Rhythmus, wenn sich der Satz verändert."},
      {SpeechLanguage::italian,
       "Ciao, mi prendo il tempo di parlare con chiarezza. La mia voce sale, scende e ritrova un "
       "ritmo naturale, caldo e preciso quando cambia ogni frase."},
      {SpeechLanguage::portuguese,
       "Olá, falo com calma e clareza. Minha voz sobe, desce e depois encontra um ritmo natural, "
       "acolhedor e preciso quando cada frase muda."},
      {SpeechLanguage::russian,
       "Здравствуйте. Я говорю спокойно и отчётливо. Мой голос становится выше, затем ниже и "
       "возвращается к естественному, тёплому и точному ритму."},
  };
  for (const Case &c : cases) {
    // The raw value is printed on a mismatch because the passages alone make a failing row hard to
    // spot.
    EXPECT_EQ(VoiceRecordingPrompt::text(c.language), c.passage) << c.language.rawValue();
  }
}

// Automatic reads the system's default speech language, which is only ever French, Spanish,
// Japanese or English.
TEST(VoiceRecordingPrompt, AutomaticFollowsTheSystemLanguage) {
  struct Case {
    std::string locale;
    SpeechLanguage expected;
  };
  // Both separators are covered, "fr-FR" and "es_ES". German has its own passage, yet a "de-DE"
  // system gets the English one, as does an empty locale.
  for (const Case &c :
       {Case{"fr-FR", SpeechLanguage::french}, Case{"es_ES", SpeechLanguage::spanish},
        Case{"ja-JP", SpeechLanguage::japanese}, Case{"de-DE", SpeechLanguage::english},
        Case{"", SpeechLanguage::english}}) {
    auto environment = AppLocalization::Environment::system();
    // The locale is captured by copy, so the stored function does not depend on the loop's
    // temporary row.
    environment.currentLocale = [locale = c.locale] { return locale; };
    AppLocalization::setEnvironment(std::move(environment));
    EXPECT_EQ(VoiceRecordingPrompt::text(SpeechLanguage::automatic),
              VoiceRecordingPrompt::text(c.expected))
        << c.locale;
  }
  // Without this, later tests in the same process would keep seeing the last row's empty locale.
  AppLocalization::setEnvironment(AppLocalization::Environment::system());
}

} // namespace
