#pragma once

#include "TalvoroCore/Foundation/Defaults.h"
#include "TalvoroCore/ModelStorage/ModelResources.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrityProfile.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Makes a model folder ready for loading: verifies it against its integrity lock and, when it
// has no tokenizer.json, returns an overlay folder in the application's storage instead: a
// mirror of the model folder made of symbolic links, plus a copy of the tokenizer resource.
// Nothing is ever written into the model folder itself, which may be the user's own or the
// shared model cache.
namespace QwenModelPreparation {

// The folder to load: `folder` itself or its overlay. Throws QwenModelPreparationError or the
// file system's error; a failed preparation leaves no overlay behind.
std::filesystem::path prepare(const std::filesystem::path &folder,
                              QwenModelIntegrityProfile profile, const ModelResources &resources,
                              Defaults &defaults);

// "Talvoro/Models/qwen-<stable identifier>" in the application-support folder, which is created
// when missing; the overlay itself is not. Throws the file system's error.
std::filesystem::path overlayDirectory(const std::filesystem::path &folder);

// Mirrors `files` of `source` (paths relative to it, components joined by "/") and the folders
// that hold them into the existing folder `destination`; without a list, every entry that is not
// hidden. A folder (judged after resolving links) becomes a real directory, anything else a
// symbolic link to its fully resolved path; "tokenizer.json" is skipped everywhere and an
// existing target is left alone. A folder link that leads outside `source` is refused, and so is
// one back into the folders being mirrored ("too many levels of symbolic links"). Throws the
// file system's error of the first failing step; what was made so far stays.
void mirrorDirectory(const std::filesystem::path &source, const std::filesystem::path &destination,
                     const std::optional<std::vector<std::string>> &files);

// The FNV-1a hash of the folder's standardized path: one overlay per path text of a folder.
std::string stableIdentifier(const std::filesystem::path &folder);

} // namespace QwenModelPreparation
