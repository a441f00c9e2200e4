#pragma once

// A diagnostic for a developer's own tooling: for every neuron of every talker feed-forward
// block, the largest absolute gated activation it reaches in a run, accumulated over many runs,
// so that neurons that stay below a threshold ("dead" ones) can be counted. Nothing in the
// program enables it; while disabled the talker only asks isEnabled() per call.

#include "Array/Array.h"
#include "Qwen3TTS/Models/Qwen3TTSTalker.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qwen3tts {

// Not locked: meant for one generation at a time, recording on the thread that runs it.
class ActivationProfiler final : public TalkerActivationSink {
public:
  // The one instance the talker reports to: made on first use and installed as the talker's
  // activation sink then. It lives until the process ends.
  static ActivationProfiler &shared();

  // A disabled profiler with no layers and no runs; only shared() receives the talker's
  // activations.
  ActivationProfiler() = default;

  // Starts from zero: numLayers layers of intermediateSize neurons, no runs. Throws
  // std::invalid_argument when either is negative.
  void enable(std::int64_t numLayers, std::int64_t intermediateSize);
  // Stops recording and keeps everything collected, for printing and saving.
  void disable();

  bool isEnabled() const override { return isEnabled_; }
  std::int64_t numLayers() const { return numLayers_; }
  std::int64_t intermediateSize() const { return intermediateSize_; }
  std::int64_t runCount() const { return runCount_; }

  // activation [batch, time, neurons]: its peak |value| per neuron joins the current run's peak
  // of layer layerIdx. Ignored while disabled or for a layer outside [0, numLayers).
  void record(std::int64_t layerIdx, const nd::Array &activation) override;

  // Closes the current run while enabled: folds each layer's run peaks of exactly
  // intermediateSize neurons into the global maxima and sums, and counts the run. A layer that
  // recorded nothing (or another width) keeps its global values.
  void flushRun();

  // The table of neurons whose global maximum is below each threshold, per layer and on
  // average, on standard output. Without layers, neurons or thresholds there is nothing to
  // count: the table then has its header and no rows or averages.
  void printSummary(const std::vector<float> &thresholds) const;

  // Replaces the file at `path` atomically with the profile as compact JSON (keys sorted) and
  // prints "Activation profile saved to: <path>". A failed write throws
  // std::filesystem::filesystem_error, leaves the old file and prints nothing.
  void saveJSON(const std::string &path) const;

private:
  bool isEnabled_ = false;
  std::int64_t numLayers_ = 0;
  std::int64_t intermediateSize_ = 0;
  std::int64_t runCount_ = 0;
  std::vector<std::vector<float>> globalMaxActivations_;
  std::vector<std::vector<float>> globalSumActivations_;
  std::vector<std::optional<nd::Array>> currentRunMax_;
};

} // namespace qwen3tts
