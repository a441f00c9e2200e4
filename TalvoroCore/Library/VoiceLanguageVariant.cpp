/*
 * Maps a variant's raw language text to a speech language and on to an interface code, as "french"
 * to "fr", and hashes variants for unordered containers.
 */
#include "TalvoroCore/Library/VoiceLanguageVariant.h"

std::optional<SpeechLanguage> VoiceLanguageVariant::speechLanguage() const {
  return SpeechLanguage::fromRawValue(language);
}

std::optional<std::string_view> VoiceLanguageVariant::appLanguageCode() const {
  const auto speech = speechLanguage();
  if (!speech) {
    return std::nullopt;
  }
  switch (*speech) {
  case SpeechLanguage::english:
    return "en";
  case SpeechLanguage::french:
    return "fr";
  case SpeechLanguage::spanish:
    return "es";
  case SpeechLanguage::japanese:
    return "ja";
  default:
    return std::nullopt;
  }
}

// Takes in the same three fields that operator== compares, so equal variants hash alike; the
// factor 31 makes the order of the parts count.
std::size_t
std::hash<VoiceLanguageVariant>::operator()(const VoiceLanguageVariant &variant) const noexcept {
  const std::hash<std::string> text;
  std::size_t value = text(variant.language);
  // An absent accent hashes apart from an empty one, as they compare unequal.
  const std::size_t accent = variant.accentLanguage ? text(*variant.accentLanguage) + 1 : 0;
  value = value * 31 + accent;
  return value * 31 + (variant.isNative ? 1 : 0);
}
