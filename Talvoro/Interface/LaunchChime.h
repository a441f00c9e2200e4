#pragma once

#include "Talvoro/Interface/ChimeOutput.h"

#include <memory>
#include <vector>

class Defaults;

// The short two-note chime played when the first-launch overlay starts its reveal, synthesised in
// memory at each call. Used from the main thread only.
class LaunchChime {
public:
  static constexpr double sampleRate = 44100;
  // The setting that switches the chime on; on unless it is stored as false.
  static constexpr const char *settingKey = "launchSound";

  // The one chime of the application, on the default audio output.
  static LaunchChime &shared();

  // A chime on `output` (tests).
  explicit LaunchChime(std::unique_ptr<ChimeOutput> output);

  // Plays the chime from its start, replacing one still sounding. Every failure is silent; an
  // output that refused to start is tried again at the next call.
  void play();
  // Whether the output started: never where there is no audio output.
  bool isOutputRunning() const { return output_->isRunning(); }

  // The 31,752 samples (0.72 s) of the chime.
  static std::vector<float> samples();

  // The `launchSound` setting: false only when stored as "false" or "0".
  static bool isEnabled(const Defaults &defaults);

private:
  std::unique_ptr<ChimeOutput> output_;
};
