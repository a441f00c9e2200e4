#pragma once

#include "TalvoroCore/Localisation/SpeechLanguage.h"

#include <optional>
#include <string>
#include <string_view>

// Names the speech language a text is written in.
namespace SpeechLanguageDetector {

// The dominant language of `text` when it is one of the ten speech languages (both Chinese
// scripts count as Chinese); none for any other language and for a text of fewer than four
// letters. Never `automatic`. Callable from any thread.
std::optional<SpeechLanguage> detect(std::string_view text);

// The text as the recogniser is given it: well-formed UTF-8, with every control character, lone
// surrogate, non-character and malformed byte replaced by a space.
std::string recogniserInput(std::string_view text);

} // namespace SpeechLanguageDetector
