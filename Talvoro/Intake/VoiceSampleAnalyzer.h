#pragma once

#include "Talvoro/Intake/VoiceSampleAnalysis.h"

#include <filesystem>
#include <stop_token>

// Finds where a sample holds speech and where music.
namespace VoiceSampleAnalyzer {

// Classifies the file's first AudioPreprocessor::longestSourceSeconds, the part a sample is made
// from, in one-second windows that start every half second (a sample shorter than a second is
// one window), and measures its length. The file is decoded as a stream, so any file costs the
// same memory, and the time of three minutes of audio at most. A stop request ends it at once,
// with the windows classified so far. Throws qwen3tts::AudioFileDecoderError when the file cannot
// be read. Blocks for the length of the classification; callers run it off the main thread.
VoiceSampleAnalysis analyze(const std::filesystem::path &url, std::stop_token stop = {});

} // namespace VoiceSampleAnalyzer
