#pragma once

#include "TalvoroCore/Foundation/Defaults.h"
#include "TalvoroCore/ModelStorage/ModelResources.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrityProfile.h"

#include <filesystem>
#include <string>

// Makes a model folder ready for loading: verifies it against its integrity lock and, when it
// has no tokenizer.json, returns an overlay folder in the application's storage instead: a
// mirror of the model folder made of symbolic links, plus a copy of the tokenizer resource.
// Nothing is ever written into the model folder itself, which may be the user's own or the
// shared model cache.
namespace QwenModelPreparation {

// The folder to load: `folder` itself or its overlay. Throws QwenModelPreparationError or the
// file system's error; a partial overlay is left in place and completed by the next call.
std::filesystem::path prepare(const std::filesystem::path &folder,
                              QwenModelIntegrityProfile profile, const ModelResources &resources,
                              Defaults &defaults);

// "Talvoro/Models/qwen-<stable identifier>" in the application-support folder, which is created
// when missing; the overlay itself is not. Throws the file system's error.
std::filesystem::path overlayDirectory(const std::filesystem::path &folder);

// Mirrors the entries of `source` that are not hidden, at any depth, into the existing folder
// `destination`: a directory (judged after resolving links) becomes a real directory, anything
// else a symbolic link to its fully resolved path; "tokenizer.json" is skipped everywhere and
// an existing target is left alone. A directory link that leads back into the folders being
// mirrored fails with "too many levels of symbolic links". Throws the file system's error of
// the first failing step; what was made so far stays.
void mirrorDirectory(const std::filesystem::path &source, const std::filesystem::path &destination);

// The FNV-1a hash of the folder's standardized path: one overlay per path text of a folder.
std::string stableIdentifier(const std::filesystem::path &folder);

} // namespace QwenModelPreparation
