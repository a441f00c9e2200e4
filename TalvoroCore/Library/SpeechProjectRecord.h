#pragma once

#include "TalvoroCore/Foundation/Date.h"
#include "TalvoroCore/Foundation/UUID.h"
#include "TalvoroCore/Library/SpeechProjectTake.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The saved record of one finished Studio generation, identified by `id` (fixed once made).
// Aggregate initialisation takes the eight fields in order.
struct SpeechProjectRecord {
  UUID id;
  std::string title;
  // The script as it was generated.
  std::string text;
  // The voice used, when known.
  std::optional<UUID> voiceID;
  // The voice's name at generation time; also finds the voice again when `voiceID` is absent or
  // stale.
  std::string voiceName;
  // Raw value of the speech language the takes were spoken in.
  std::string language;
  Date createdAt;
  // In take order.
  std::vector<SpeechProjectTake> takes;

  // The first take's path, "" without takes.
  std::string outputPath() const {
    return takes.empty() ? std::string() : takes.front().outputPath;
  }
  // The first take's file; without takes the empty path, which names no file.
  std::filesystem::path outputURL() const { return outputPath(); }

  bool operator==(const SpeechProjectRecord &) const = default;
};
