/*
 * Turns a delivery amount into sampling settings by clamping it, choosing the half it lies in and
 * interpolating each setting between that half's two anchors.
 */
#include "TalvoroCore/Text/SpeechDeliveryTuning.h"

#include <cmath>

namespace {

struct Anchor {
  float topK;
  float temperature;
  float topP;
};

constexpr Anchor precise = {28.0f, 0.62f, 0.90f};
constexpr Anchor natural = {50.0f, 0.90f, 1.00f};
constexpr Anchor expressive = {72.0f, 1.04f, 0.96f};

// One multiplication, then one addition: the build never fuses them (-ffp-contract=off), and
// the table's values depend on that.
float between(float from, float to, float u) {
  const float slope = to - from;
  const float step = slope * u;
  return from + step;
}

} // namespace

SpeechDeliveryTuning::SpeechDeliveryTuning(double amount) {
  if (std::isnan(amount) || amount < 0) {
    amount = 0;
  } else if (amount >= 1) {
    amount = 1;
  }
  const bool lowerHalf = amount <= 0.5;
  const Anchor &from = lowerHalf ? precise : natural;
  const Anchor &to = lowerHalf ? natural : expressive;
  // Maps either half to 0 to 1. An amount of 0.75 gives u = 0.5 between natural and expressive, so
  // topK is 50 + 22 * 0.5 = 61.
  const auto u = static_cast<float>(lowerHalf ? 2 * amount : 2 * (amount - 0.5));
  // Rounded, not truncated: amount 0.2 gives about 36.8, which becomes 37.
  topK = static_cast<int>(std::round(between(from.topK, to.topK, u)));
  temperature = between(from.temperature, to.temperature, u);
  topP = between(from.topP, to.topP, u);
}
