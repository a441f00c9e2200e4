#pragma once

#include "Talvoro/Engines/CloneCandidateAssessment.h"
#include "Talvoro/Engines/CloneEngine.h"
#include "Talvoro/Engines/ModelPreparer.h"
#include "Talvoro/Engines/SpeechModel.h"
#include "Talvoro/Foundation/SerialExecutor.h"
#include "TalvoroCore/Foundation/MonotonicClock.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Turns a script into a take in the voice of a reference clip with the base speech model. The
// model is loaded once and kept between calls, keyed by the prepared folder, until it has been
// idle for idleReleaseDelay. Every call, the model load included, runs on one worker thread in
// the order of arrival, so two models are never loaded at once.
class QwenCloneEngine : public CloneEngine, public CloneCandidateRules {
public:
  static constexpr std::chrono::seconds idleReleaseDelay{180};

  QwenCloneEngine(ModelPreparer prepare, SpeechModelLoader load,
                  std::shared_ptr<const MonotonicClock> clock = MonotonicClock::system());

  std::filesystem::path generate(const CloneTakeRequest &request) override;
  void generateTakes(const std::vector<CloneTakeRequest> &requests,
                     const CloneTakeCallback &onTake) override;
  void scheduleIdleRelease() override;

  // "talvoro-<yyyy-MM-dd-HHmmss-SSS>-take-<n>.wav" in `folder` for the first millisecond from
  // `time` (local time, Gregorian, ASCII digits) whose name is not taken yet.
  static std::filesystem::path
  takeFileURL(const std::filesystem::path &folder, int takeNumber,
              std::chrono::system_clock::time_point time = std::chrono::system_clock::now());

private:
  struct LoadedModel {
    std::shared_ptr<SpeechModel> model;
    std::string path;
  };

  struct Conditions;
  struct TakeState;

  void renderTakes(const std::vector<CloneTakeRequest> &requests, const CloneTakeCallback &onTake);
  // What the takes of one call share: the model, the script, the reference and its measures.
  // Reports 0.05 and 0.08 through `report` on the way.
  Conditions conditions(const CloneTakeRequest &request, const std::function<void(double)> &report);
  // Attempt `attempt` of every take in `takes`, in one batch.
  void renderRound(const Conditions &conditions, std::vector<TakeState *> takes, int attempt);
  // Reports the takes from `next` on, in order, as far as they are decided; false once a take
  // has failed.
  bool publish(const Conditions &conditions, std::vector<TakeState> &takes, std::size_t &next,
               const CloneTakeCallback &onTake);
  SpeechModel &modelFor(const std::filesystem::path &preparedFolder);
  void releaseLoadedModel();

  ModelPreparer prepare_;
  SpeechModelLoader load_;
  std::optional<LoadedModel> loaded_;
  // Last: its worker uses the fields above until it has stopped.
  SerialExecutor executor_;
};
