#pragma once

#include <string>
#include <string_view>

// Checks applied to a reference transcript (the words spoken in a voice's clip) before it is
// stored or used for conditioning. Both return the trimmed transcript itself or "".
namespace SpeechTranscript {

// The transcript trimmed of white space and line breaks; "" when it is a recogniser's placeholder
// for non-speech ("[music]", "(silence)", ... in any case and with any accents) or holds fewer
// than two letters, marks or numbers.
std::string sanitized(std::string_view transcript);

// The sanitised transcript when its length is plausible for a clip of `audioDuration` seconds,
// else "". Clips shorter than 0.35 s are not judged; a duration that is not a number or is
// positive infinity rejects every transcript.
std::string conditioningText(std::string_view transcript, double audioDuration);

} // namespace SpeechTranscript
