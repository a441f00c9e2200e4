/*
 * Gives the passage to read aloud for a voice recording in the chosen language, after replacing
 * the automatic choice by the system's default. The passages are string literals, so the returned
 * views stay valid for the whole run and need no owner.
 */
#include "Talvoro/Intake/VoiceRecordingPrompt.h"

namespace {

SpeechLanguage resolved(SpeechLanguage language) {
  // A language chosen explicitly passes through unchanged.
  return language == SpeechLanguage::automatic ? SpeechLanguage::systemDefault() : language;
}

} // namespace

std::string_view VoiceRecordingPrompt::text(SpeechLanguage language) {
  switch (resolved(language)) {
  // Shares the English passage, so the choice still has a text if the system default is itself
  // automatic.
  case SpeechLanguage::automatic:
  case SpeechLanguage::english:
    // Adjacent literals are joined with nothing between them, so the first part has to end with
    // its own space.
    return "Hello, I take my time and speak clearly. My voice rises, falls, then finds a natural, "
           "warm and precise rhythm as each sentence changes.";
  case SpeechLanguage::french:
    return "Bonjour, je prends le temps de parler clairement. Ma voix monte, descend, puis "
           "retrouve un rythme naturel, chaleureux et précis quand chaque phrase change.";
  case SpeechLanguage::spanish:
    return "Hola, me tomo el tiempo de hablar con claridad. Mi voz sube, baja y recupera un ritmo "
           "natural, cálido y preciso cuando cambia cada frase.";
  case SpeechLanguage::japanese:
    // Japanese, like Chinese below, is written without spaces between words, so here the parts
    // join without one.
    return "こんにちは。言葉をはっきり丁寧に話します。声の高さと速さを少し変えながら、自然で温かな"
           "気持ちを伝えます。";
  case SpeechLanguage::chinese:
    return "你好，我会清楚而从容地说出每个词。声音时而升高，时而放缓，然后用自然、温暖而准确的节奏"
           "讲完这段话。";
  case SpeechLanguage::korean:
    return "안녕하세요. 모든 단어를 또렷하고 편안하게 말합니다. 목소리의 높이와 속도를 조금 바꾸며 "
           "자연스럽고 따뜻한 느낌을 전합니다.";
  case SpeechLanguage::german:
    return "Hallo, ich nehme mir Zeit und spreche deutlich. Meine Stimme steigt, fällt und findet "
           "einen natürlichen, warmen und präzisen Rhythmus, wenn sich der Satz verändert.";
  case SpeechLanguage::italian:
    return "Ciao, mi prendo il tempo di parlare con chiarezza. La mia voce sale, scende e ritrova "
           "un ritmo naturale, caldo e preciso quando cambia ogni frase.";
  case SpeechLanguage::portuguese:
    return "Olá, falo com calma e clareza. Minha voz sobe, desce e depois encontra um ritmo "
           "natural, acolhedor e preciso quando cada frase muda.";
  case SpeechLanguage::russian:
    return "Здравствуйте. Я говорю спокойно и отчётливо. Мой голос становится выше, затем ниже и "
           "возвращается к естественному, тёплому и точному ритму.";
  }
  // An empty view for a value that no case covers.
  return {};
}
