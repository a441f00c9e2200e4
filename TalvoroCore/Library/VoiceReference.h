#pragma once

#include <filesystem>
#include <string>

// What synthesis needs of a voice: its reference clip and the words spoken in it.
struct VoiceReference {
  std::filesystem::path url;
  // The voice's transcript after sanitising; may be empty.
  std::string transcript;

  bool operator==(const VoiceReference &) const = default;
};
