#pragma once

// Measures of a generated waveform that decide whether it is retried, ranked or rejected.
struct GeneratedAudioQualityReport {
  // Share of all samples whose absolute value is at least 0.999999.
  double clippedFraction = 0;
  // Counted jumps per sample-to-sample difference.
  double discontinuityFraction = 0;
  // Mean zero-crossing rate of the active 20 ms frames.
  double activeZeroCrossingRate = 0;
  // Share of the active frames whose zero-crossing rate is above 0.18.
  double highFrequencyFrameFraction = 0;
  // Weighted sum of the four figures above; higher is worse.
  double anomalyScore = 0;

  bool operator==(const GeneratedAudioQualityReport &) const = default;

  // Hiss or buzz through most of the speech rather than in a few sibilants.
  bool hasSustainedGrit() const {
    return activeZeroCrossingRate > 0.17 && highFrequencyFrameFraction > 0.32;
  }

  bool shouldRetry() const {
    return clippedFraction > 0 || discontinuityFraction > 0.012 || hasSustainedGrit();
  }
};
