#pragma once

#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "Talvoro/Engines/SpeechModel.h"

#include <filesystem>
#include <memory>

// The speech model of the application: Qwen3TTSModel::fromPretrained on the folder, behind the
// engines' SpeechModel. Errors of loading pass on unchanged, except that a configuration file
// that cannot be read is a qwen3tts::ConfigurationError, as one that cannot be used is.
std::shared_ptr<SpeechModel> loadQwenSpeechModel(const std::filesystem::path &folder);

// A loaded model behind the engines' SpeechModel.
std::shared_ptr<SpeechModel> qwenSpeechModel(std::shared_ptr<qwen3tts::Qwen3TTSModel> model);
