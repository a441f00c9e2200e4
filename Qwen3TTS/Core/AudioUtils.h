#pragma once

#include "Array/Array.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace qwen3tts {

// A failure of the audio-file helpers themselves, in the domain "Qwen3TTS.AudioUtils"; the
// message is the description. Failures of the file system and of decoding pass on as they are.
class AudioUtilsError : public std::runtime_error {
public:
  static constexpr const char *domain = "Qwen3TTS.AudioUtils";

  AudioUtilsError(int code, const std::string &description);

  int code() const noexcept { return code_; }

private:
  int code_;
};

// The sample rate of an audio or video file and its first channel as a one-dimensional float32
// array, neither resampled, mixed nor scaled. A file that cannot be opened or decoded throws
// AudioFileDecoderError; one of more than 4,294,967,295 frames throws AudioUtilsError code 1.
std::pair<int, nd::Array> loadAudioArray(const std::filesystem::path &file);

// Writes `audio`, flattened and as float32 without clipping, as a mono 32-bit floating-point WAV
// file at `sampleRate`, replacing `file` atomically. The name must end in ".wav". Throws
// std::invalid_argument for another extension or a rate that no WAV file can state,
// AudioUtilsError code 3 for more samples than a WAV file can hold, and std::system_error when
// writing fails.
void saveAudioArray(const nd::Array &audio, double sampleRate, const std::filesystem::path &file);

} // namespace qwen3tts
