#pragma once

// What the preparation of a reference clip measured. An all-zero report stands for an empty input,
// and for the clip of a stored voice, which is not measured again.
struct AudioPreparationReport {
  // Largest absolute sample after the window choice and the silence trim, before filtering.
  float inputPeak = 0;
  // Largest absolute sample of the prepared clip.
  float outputPeak = 0;
  // Linear noise floor of the high-passed clip.
  float estimatedNoiseFloor = 0;
  // Seconds of the prepared clip.
  double duration = 0;

  bool operator==(const AudioPreparationReport &) const = default;
};
