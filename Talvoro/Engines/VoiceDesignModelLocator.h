#pragma once

#include "TalvoroCore/Foundation/Defaults.h"

#include <filesystem>
#include <optional>
#include <string_view>

// Finds a usable voice-design model folder. Nothing here throws or creates a folder.
namespace VoiceDesignModelLocator {

inline constexpr std::string_view modelRepository =
    "mlx-community/Qwen3-TTS-12Hz-1.7B-VoiceDesign-bf16";
inline constexpr std::string_view modelRevision = "7d3824abff87e49756bb0f83fb5411de75d160c4";

// The first usable folder of: the one stored under `voiceDesignModelPath`; the delivered folder
// when it holds its install receipt; "TalvoroVoiceDesign/<model>" in the caches folder;
// "Talvoro/Models/<model>" in the application-support folder; the shared model cache's snapshot
// of the pinned revision.
std::optional<std::filesystem::path> installedModelURL(const Defaults &defaults);

// The same search with the given folders: the user's home, application-support folder (none:
// skipped) and caches folder (as $XDG_CACHE_HOME, default ".cache" in the home folder).
std::optional<std::filesystem::path>
installedModelURL(const Defaults &defaults, const std::filesystem::path &homeDirectory,
                  const std::optional<std::filesystem::path> &applicationSupportDirectory,
                  const std::filesystem::path &cachesDirectory);

// Every file a model folder needs exists and config.json declares `tts_model_type`
// "voice_design".
bool isUsableModel(const std::filesystem::path &folder);

} // namespace VoiceDesignModelLocator
