/*
 * Hashes a suggestion from its two raw values; shifting the first hash into the mix makes their
 * order count.
 */
#include "TalvoroCore/Text/SpeechTranslationSuggestion.h"

#include <string_view>

std::size_t std::hash<SpeechTranslationSuggestion>::operator()(
    const SpeechTranslationSuggestion &suggestion) const noexcept {
  const std::hash<std::string_view> text;
  std::size_t seed = text(suggestion.source.rawValue());
  seed ^= text(suggestion.target.rawValue()) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
  return seed;
}
