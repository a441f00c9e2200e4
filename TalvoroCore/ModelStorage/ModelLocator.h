#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

// Finds an installed copy of the pinned base model and tells whether a folder holds what the
// loader needs. Only the presence of files is tested here; their integrity is verified when a
// synthesis engine prepares the folder. Nothing here throws.
namespace ModelLocator {

// The outside repository of the base model and its pinned revision, which names the delivered
// folder and the shared-cache snapshot.
inline constexpr std::string_view modelRepository = "mlx-community/Qwen3-TTS-12Hz-1.7B-Base-8bit";
inline constexpr std::string_view modelRevision = "e7dd0585652209fa0d7783659aad4e8a324de11c";

// What a usable model folder holds, in the order it is tested.
inline constexpr std::array<std::string_view, 5> requiredEntries = {
    "config.json",
    "model.safetensors",
    "tokenizer_config.json",
    "speech_tokenizer/config.json",
    "speech_tokenizer/model.safetensors",
};

// The receipt that marks a delivered model folder; its content is not read here.
inline constexpr std::string_view installReceiptName = ".installed.json";

// The first installed copy for the current user: the delivered folder, then the shared model
// cache; none when neither counts.
std::optional<std::filesystem::path> installedModelURL();

// The same search with the application-support folder taken as ".local/share" in the given home.
std::optional<std::filesystem::path> installedModelURL(const std::filesystem::path &homeDirectory);

// The search itself: the delivered folder below the application-support folder (when one is
// given) counts when its receipt exists and it is usable; the shared-cache snapshot below the
// home folder counts when it is usable.
std::optional<std::filesystem::path>
installedModelURL(const std::filesystem::path &homeDirectory,
                  const std::optional<std::filesystem::path> &applicationSupportDirectory);

// Whether every required entry exists in the folder, following symbolic links.
bool isUsableModel(const std::filesystem::path &folder);

} // namespace ModelLocator
