#pragma once

#include "TalvoroCore/ModelStorage/QwenModelIntegrityProfile.h"

#include <filesystem>
#include <functional>

// Makes a model folder ready for loading against an integrity profile and returns the folder to
// load (QwenModelPreparation::prepare with the application's resources and defaults).
using ModelPreparer = std::function<std::filesystem::path(const std::filesystem::path &folder,
                                                          QwenModelIntegrityProfile profile)>;
