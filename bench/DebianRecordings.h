#pragma once

// Recordings that Debian packages install (scripts/install-deps), which the measurements of the
// intake rules hear: telephone prompts spoken by one person, and game soundtracks.

#include <filesystem>
#include <vector>

namespace DebianRecordings {

inline const std::filesystem::path englishPrompts = "/usr/share/asterisk/sounds/en_US_f_Allison";
inline const std::filesystem::path frenchPrompts = "/usr/share/asterisk/sounds/fr_CA_f_June";

// Every soundtrack (.ogg) of the games, sorted.
std::vector<std::filesystem::path> soundtracks();

// Seconds of audio in the file, decoded whole.
double fileDuration(const std::filesystem::path &file);

// Mono samples written as a 16-bit PCM WAV file.
void writeWAV(const std::vector<float> &samples, int rate,
              const std::filesystem::path &destination);

// The stretch of `track` from `start` lasting `length` seconds, written at 24 kHz.
void writeExcerpt(const std::filesystem::path &track, double start, double length,
                  const std::filesystem::path &destination);

} // namespace DebianRecordings
