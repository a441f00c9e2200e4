#pragma once

#include "TalvoroCore/Localisation/SpeechLanguage.h"

#include <string_view>

// The passage the clone sheet asks the user to read aloud, one per speech language. The passages
// are read in their own language, so they are not translated.
namespace VoiceRecordingPrompt {

// The passage for `language`; automatic stands for SpeechLanguage::systemDefault().
std::string_view text(SpeechLanguage language);

} // namespace VoiceRecordingPrompt
