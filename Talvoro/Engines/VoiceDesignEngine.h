#pragma once

#include "Talvoro/Engines/DesignEngine.h"
#include "Talvoro/Engines/ModelPreparer.h"
#include "Talvoro/Engines/SpeechModel.h"
#include "Talvoro/Foundation/SerialExecutor.h"
#include "TalvoroCore/Audio/GeneratedAudioQualityReport.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

// Speaks a sample sentence in a voice described in words with the voice-design speech model:
// two takes, the better one kept when it is acceptable and written to the working folder. Calls,
// the model load included, run on one worker thread in the order of arrival.
class VoiceDesignEngine : public DesignEngine {
public:
  VoiceDesignEngine(ModelPreparer prepare, SpeechModelLoader load);

  std::filesystem::path generate(const std::string &text, SpeechLanguage language,
                                 const std::string &instruction,
                                 const std::filesystem::path &modelURL) override;
  void release() override;

  // The penalty of a take: how far its duration strays from 8 s (100 outside 4 to 14 s), 20 when
  // its report asks for a retry, plus its anomaly score.
  static double takePenalty(double duration, const GeneratedAudioQualityReport &quality);

private:
  struct LoadedModel {
    std::shared_ptr<SpeechModel> model;
    std::string path;
  };

  std::filesystem::path render(const std::string &text, SpeechLanguage language,
                               const std::string &instruction,
                               const std::filesystem::path &modelURL);
  SpeechModel &modelFor(const std::filesystem::path &preparedFolder);

  ModelPreparer prepare_;
  SpeechModelLoader load_;
  std::optional<LoadedModel> loaded_;
  // Last: its worker uses the fields above until it has stopped.
  SerialExecutor executor_;
};
