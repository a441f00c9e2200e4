#pragma once

#include "Talvoro/Foundation/TimeRange.h"

#include <optional>
#include <span>
#include <vector>

// One classified window of a sample.
struct VoiceSampleWindow {
  double start = 0;    // seconds from the beginning of the file
  double duration = 0; // seconds
  double speechConfidence = 0;
  double musicConfidence = 0;

  bool operator==(const VoiceSampleWindow &) const = default;
};

// Where a sample holds speech and music, window by window.
struct VoiceSampleAnalysis {
  // A speech window has at least this speech confidence, and its speech confidence less
  // `musicWeight` times its music confidence is at least `minimumSpeechOverMusic`.
  static constexpr double minimumSpeech = 0.12;
  static constexpr double musicWeight = 0.35;
  static constexpr double minimumSpeechOverMusic = 0.02;

  std::vector<VoiceSampleWindow> windows; // in the classifier's order
  double duration = 0;                     // seconds of audio analysed

  static bool isSpeechWindow(const VoiceSampleWindow &window);
  // A window's speech confidence less `musicWeight` times its music confidence.
  static double speechOverMusic(const VoiceSampleWindow &window);

  // Whether any window is a speech window. A sample without one (music alone, silence, noise)
  // has no voice to clone.
  bool holdsSpeech() const;

  // The stretch to clone from: the strongest run of speech windows, padded by a quarter second,
  // at least 3 seconds (or the whole sample when shorter) and at most `maximumDuration` long.
  // None without a speech window, when `totalDuration` is not above 0, or when the best run lies
  // beyond the sample's end.
  std::optional<TimeRange> preferredRange(double maximumDuration, double totalDuration) const;

private:
  static double score(std::span<const VoiceSampleWindow> windows);
};
