#pragma once

#include "Talvoro/Engines/SpeechModel.h"

#include <filesystem>
#include <memory>

// The speech model of the application: Qwen3TTSModel::fromPretrained on the folder, behind the
// engines' SpeechModel. Errors of loading pass on unchanged.
std::shared_ptr<SpeechModel> loadQwenSpeechModel(const std::filesystem::path &folder);
