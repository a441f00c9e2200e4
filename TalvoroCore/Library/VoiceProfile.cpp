/*
 * Settles which languages to show for a voice, putting its own variants before one derived from
 * the native language.
 */
#include "TalvoroCore/Library/VoiceProfile.h"

std::vector<VoiceLanguageVariant> VoiceProfile::displayedLanguageVariants() const {
  if (languageVariants && !languageVariants->empty()) {
    return *languageVariants;
  }
  if (nativeLanguage && SpeechLanguage::fromRawValue(*nativeLanguage)) {
    return {VoiceLanguageVariant{*nativeLanguage, std::nullopt, true}};
  }
  return {};
}
