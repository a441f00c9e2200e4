#pragma once

#include "TalvoroCore/Localisation/SpeechLanguage.h"

#include <filesystem>
#include <string>

// What the application model holds of the voice-design engine; tests put a fake in its place.
class DesignEngine {
public:
  virtual ~DesignEngine() = default;

  // Speaks `text` in the voice described by `instruction` and returns the written sample file in
  // the working folder. Blocks until done; calls run one at a time. Throws
  // VoiceDesignEngineError, the model's, the preparation's or the file system's errors.
  virtual std::filesystem::path generate(const std::string &text, SpeechLanguage language,
                                         const std::string &instruction,
                                         const std::filesystem::path &modelURL) = 0;

  // Drops the loaded model and returns cached memory. Returns at once; runs after the calls
  // already waiting.
  virtual void release() = 0;
};
