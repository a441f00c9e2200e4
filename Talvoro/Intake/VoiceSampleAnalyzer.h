#pragma once

#include "Talvoro/Intake/VoiceSampleAnalysis.h"

#include <filesystem>

// Finds where a sample holds speech and where music.
namespace VoiceSampleAnalyzer {

// Classifies the file's audio in one-second windows that start every half second (a sample
// shorter than a second is one window). The file is decoded as a stream, so any length costs the
// same memory. Throws qwen3tts::AudioFileDecoderError when the file cannot be read. Blocks for
// the length of the classification; callers run it off the main thread.
VoiceSampleAnalysis analyze(const std::filesystem::path &url);

} // namespace VoiceSampleAnalyzer
