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
// file system's error; a failed preparation leaves no overlay behind. Preparations of the same
// folder at the same time take turns at building its overlay, and the later one returns the
// overlay the first one built.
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
// existing target is left alone. Every real folder is mirrored once: another name that leads to
// it becomes a relative link to that copy. A link that leads outside `source` is refused (a file
// of a shared model cache's snapshot may lead into the blobs of its repository), and so is a
// folder link back into the folders being mirrored ("too many levels of symbolic links"); both
// throw the file system's error. More than 10,000 entries, or files of more than 64 GiB in all,
// throw QwenModelPreparationError (oversizedModelFolder). The first failing step throws; what
// was made so far stays.
void mirrorDirectory(const std::filesystem::path &source, const std::filesystem::path &destination,
                     const std::optional<std::vector<std::string>> &files);

// The FNV-1a hash of the folder's standardized path: one overlay per path text of a folder.
std::string stableIdentifier(const std::filesystem::path &folder);

} // namespace QwenModelPreparation
