#pragma once

#include "Talvoro/Foundation/TimeRange.h"
#include "TalvoroCore/Audio/AudioPreparationReport.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

// A freshly prepared reference clip and what its preparation measured.
struct PreparedReference {
  std::filesystem::path url;
  AudioPreparationReport report;
};

// Why a sample could not become a reference clip. what() is the English message; message() is
// the text to show, in the interface language current when it is asked for.
class AudioPreprocessorError : public std::runtime_error {
public:
  enum class Kind {
    unsupportedAudio, // the file holds no audio that can be read
    conversionFailed, // its audio could not be converted, or gave none
    noClearVoice,     // nothing clear enough was left after cleaning
  };

  explicit AudioPreprocessorError(Kind kind);

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

private:
  Kind kind_;
};

// Turns a recording or any audio or video file into a reference clip: 24 kHz mono float WAV of
// at most 12 seconds, cleaned, in the working folder. Stateless; any thread.
namespace AudioPreprocessor {

// A chosen file's first three minutes are all that a sample is made from: far more than a
// 12-second clip needs, and any file is then refused or clipped in a bounded time and memory.
inline constexpr double longestSourceSeconds = 180;

// Decodes the file's first `longestSourceSeconds` as a stream into 24 kHz mono, keeps
// `preferredTimeRange` when it selects anything, prepares at most 12 seconds of it and writes
// `Working/reference-<UUID>.wav`, a new file for every call. Throws AudioPreprocessorError; an
// error while reading the source (qwen3tts::AudioFileDecoderError) or writing the clip
// (std::filesystem::filesystem_error) passes on unchanged. Blocks until the file is written.
PreparedReference prepare(const std::filesystem::path &sourceURL, bool reduceBackgroundNoise,
                          std::optional<TimeRange> preferredTimeRange);

// Whether the file's audio goes on past `longestSourceSeconds`, so that the rest of it is not
// used; false for a file that cannot be read. Decodes no further than that.
bool isClipped(const std::filesystem::path &sourceURL);

// `<application support>/Talvoro/Working`, created with any missing parent (mode 0700) on every
// call. Throws std::filesystem::filesystem_error, with "no such file or directory" when the user
// has no application-support folder.
std::filesystem::path workingDirectory();

} // namespace AudioPreprocessor
