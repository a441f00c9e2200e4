#pragma once

#include "TalvoroCore/Localisation/SpeechLanguage.h"

#include <string_view>

// The sentence a designed voice speaks as its sample, per speech language (not localised).
namespace VoiceDesignPrompt {

// Automatic speaks the English sentence.
std::string_view sample(SpeechLanguage language);

} // namespace VoiceDesignPrompt
