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
  std::vector<VoiceSampleWindow> windows; // in the classifier's order

  // The stretch to clone from: the strongest run of speech windows, padded by a quarter second,
  // at least 3 seconds (or the whole sample when shorter) and at most `maximumDuration` long.
  // None without a speech window, when `totalDuration` is not above 0, or when the best run lies
  // beyond the sample's end.
  std::optional<TimeRange> preferredRange(double maximumDuration, double totalDuration) const;

private:
  static double score(std::span<const VoiceSampleWindow> windows);
};
