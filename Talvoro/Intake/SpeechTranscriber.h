#pragma once

#include "Platform/SpeechRecognizer.h"

#include <filesystem>
#include <string>
#include <vector>

// On-device transcription of a voice sample, trying recognition locales in turn.
namespace SpeechTranscriber {

// The sanitised words spoken in the audio file, never empty. `locales` are locale identifiers,
// most preferred first; repeats (in any case) are tried once, at their first place. Blocks while
// recognising; may run on any thread. Throws only SpeechTranscriberError: permissionDenied when
// recognition is not authorised, else engineFailure when an attempt failed, noSpeech when one
// heard nothing clear, and unavailable when no locale has a usable recogniser. Each failed
// attempt is logged, as critical, under the category "talvoro.SpeechTranscriber".
std::string transcribe(const std::filesystem::path &file, const std::vector<std::string> &locales,
                       SpeechRecognitionService &recognition);

} // namespace SpeechTranscriber
