#pragma once

#include "TalvoroCore/Foundation/UUID.h"

#include <filesystem>
#include <string>

// One take of a project, identified by `id` (fixed once made).
struct SpeechProjectTake {
  UUID id;
  // "Take 1" when made; the user may rename it.
  std::string name;
  // The absolute path of the take's WAV file.
  std::string outputPath;

  std::filesystem::path outputURL() const { return outputPath; }

  bool operator==(const SpeechProjectTake &) const = default;
};
