#pragma once

#include "TalvoroCore/Localisation/SpeechLanguage.h"

#include <cstddef>
#include <functional>

// Tells the Studio that the script, detected in `source`, could be translated into `target`,
// the speech language the user chose.
struct SpeechTranslationSuggestion {
  SpeechLanguage source;
  SpeechLanguage target;

  bool operator==(const SpeechTranslationSuggestion &) const = default;
};

// Combines the raw value of the source, then that of the target.
template <> struct std::hash<SpeechTranslationSuggestion> {
  std::size_t operator()(const SpeechTranslationSuggestion &suggestion) const noexcept;
};
