#pragma once

// The sampling settings of the cloning engine for a delivery amount: piecewise linear, in single
// precision, between the anchors 0 (28, 0.62, 0.90), 0.5 (50, 0.90, 1.00) and 1 (72, 1.04, 0.96).
struct SpeechDeliveryTuning {
  // An amount below 0 or not a number counts as 0, one above 1 as 1.
  explicit SpeechDeliveryTuning(double amount);

  // The number of most likely tokens sampled from.
  int topK;
  // The sampling temperature.
  float temperature;
  // The nucleus-sampling probability mass.
  float topP;
};
