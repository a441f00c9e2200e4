/*
 * Chooses the preview text by falling through stored text, stored languages and detection,
 * stopping at the first that gives a result.
 */
#include "Talvoro/Interface/EditVoicePreviewText.h"

#include "Talvoro/Engines/VoiceDesignPrompt.h"
#include "TalvoroCore/Text/SpeechLanguageDetector.h"

#include <optional>

namespace {

std::optional<SpeechLanguage> storedLanguage(const std::optional<std::string> &rawValue) {
  return rawValue ? SpeechLanguage::fromRawValue(*rawValue) : std::nullopt;
}

} // namespace

namespace EditVoicePreviewText {

std::string startValue(const VoiceProfile &voice) {
  // Presence decides, not content: a stored empty text is returned as it is.
  if (voice.previewText) {
    return *voice.previewText;
  }
  std::optional<SpeechLanguage> language = storedLanguage(voice.previewLanguage);
  if (!language) {
    language = storedLanguage(voice.nativeLanguage);
  }
  if (!language) {
    // Detection runs only when neither stored language is recognised.
    language = SpeechLanguageDetector::detect(voice.transcript);
  }
  return std::string(VoiceDesignPrompt::sample(language.value_or(SpeechLanguage::systemDefault())));
}

} // namespace EditVoicePreviewText
