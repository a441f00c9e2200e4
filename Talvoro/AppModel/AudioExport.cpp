/*
 * Gives a save path a WAV extension by editing the path alone, without touching the disk.
 */
#include "Talvoro/AppModel/AudioExport.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace AudioExport {

std::filesystem::path normalizedWAVDestination(const std::filesystem::path &chosen) {
  std::string extension = chosen.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char character) { return std::tolower(character); });
  if (extension == ".wav") {
    return chosen;
  }
  std::filesystem::path destination = chosen;
  // Only the last extension is replaced: "take.v2.mp3" becomes "take.v2.wav", and "take" becomes
  // "take.wav".
  return destination.replace_extension(".wav");
}

} // namespace AudioExport
