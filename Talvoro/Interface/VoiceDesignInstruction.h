#pragma once

#include "Talvoro/Engines/VoiceDesignPreset.h"

#include <string>
#include <string_view>

// The English instruction the voice designer hands to voice design: the preset's own words, a
// sentence for each tuning slider and the user's free direction.
namespace VoiceDesignInstruction {

// The sentence of the "Tone" slider: clean below 0.34, warm above 0.66, balanced in between
// (both bounds included).
std::string_view warmthSentence(double warmth);
// The sentence of the "Energy" slider, with the same bounds.
std::string_view energySentence(double energy);

// The preset's instruction, the two slider sentences and `advancedDirection`, each trimmed of
// white space and line breaks at both ends, the empty ones left out, joined by single spaces.
std::string complete(VoiceDesignPreset preset, double warmth, double energy,
                     std::string_view advancedDirection);

} // namespace VoiceDesignInstruction
