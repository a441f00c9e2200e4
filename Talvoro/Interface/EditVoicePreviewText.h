#pragma once

#include "TalvoroCore/Library/VoiceProfile.h"

#include <string>

// What the edit-voice sheet offers as the preview text before the user types.
namespace EditVoicePreviewText {

// The voice's own preview text when it has one; otherwise the voice-design sample sentence of
// the first language known among the preview language, the native language, the language
// detected in the transcript and the system default. A stored value that names no speech
// language passes on to the next; "auto" names automatic, which speaks the English sentence.
std::string startValue(const VoiceProfile &voice);

} // namespace EditVoicePreviewText
