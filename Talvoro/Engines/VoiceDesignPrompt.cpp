/*
 * Picks the sample sentence for a speech language with a plain switch over string literals. The
 * returned view points to static text, so callers may keep it without copying.
 */
#include "Talvoro/Engines/VoiceDesignPrompt.h"

namespace VoiceDesignPrompt {

std::string_view sample(SpeechLanguage language) {
  switch (language) {
  // Shares the English branch, in line with the engine, which passes "english" to the model for
  // automatic.
  case SpeechLanguage::automatic:
  case SpeechLanguage::english:
    return "With quiet confidence, I give every sentence a natural rhythm, clear intention, and "
           "a warm human presence.";
  case SpeechLanguage::french:
    return "Avec une confiance tranquille, je donne à chaque phrase un rythme naturel, une "
           "intention claire et une présence chaleureuse.";
  case SpeechLanguage::spanish:
    return "Con una confianza tranquila, doy a cada frase un ritmo natural, una intención clara "
           "y una presencia cálida.";
  case SpeechLanguage::japanese:
    // Adjacent literals join into one, so the full stop on the second line still ends this
    // sentence.
    return "穏やかな自信を持って、一つ一つの言葉に自然なリズムと明確な意図、温かな表情を与えます"
           "。";
  case SpeechLanguage::chinese:
    return "我用从容而自信的声音，让每句话都拥有自然的节奏、清晰的表达和温暖的情感。";
  case SpeechLanguage::korean:
    return "차분한 자신감으로 모든 문장에 자연스러운 리듬과 분명한 의도, 따뜻한 느낌을 담아 "
           "말합니다.";
  case SpeechLanguage::german:
    return "Mit ruhigem Selbstvertrauen gebe ich jedem Satz einen natürlichen Rhythmus, klare "
           "Absicht und eine warme Präsenz.";
  case SpeechLanguage::italian:
    return "Con calma e sicurezza, do a ogni frase un ritmo naturale, un'intenzione chiara e una "
           "presenza calda.";
  case SpeechLanguage::portuguese:
    return "Com confiança tranquila, dou a cada frase um ritmo natural, uma intenção clara e uma "
           "presença acolhedora.";
  case SpeechLanguage::russian:
    return "Спокойно и уверенно я придаю каждой фразе естественный ритм, ясное намерение и "
           "тёплое звучание.";
  }
  // A language matching no case above yields an empty view, so a newly added one has no sentence
  // until it gets its own case.
  return {};
}

} // namespace VoiceDesignPrompt
