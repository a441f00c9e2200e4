/*
 * Synthesises the chime and hands it to the output, which is started on demand by play. Each
 * sample is the sum of two decaying sine notes, shaped by a common fade-in and fade-out.
 */
#include "Talvoro/Interface/LaunchChime.h"

#include "Talvoro/Interface/QtChimeOutput.h"
#include "TalvoroCore/Foundation/Defaults.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

// Never destroyed: the output stays open for the life of the process, and closing it after the
// application object is gone would touch a finished audio system.
LaunchChime &LaunchChime::shared() {
  static LaunchChime *chime = new LaunchChime(std::make_unique<QtChimeOutput>());
  return *chime;
}

LaunchChime::LaunchChime(std::unique_ptr<ChimeOutput> output)
    : output_(std::move(output)) {}

void LaunchChime::play() {
  std::vector<float> buffer = samples();
  if (!output_->isRunning() && !output_->start()) {
    return;
  }
  // The old sound must end before its samples are replaced.
  output_->stopPlayer();
  output_->schedule(std::move(buffer));
  output_->play();
}

std::vector<float> LaunchChime::samples() {
  constexpr double duration = 0.72;
  const auto frames = static_cast<std::uint32_t>(sampleRate * duration);
  std::vector<float> result(frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = i / sampleRate;
    const double envelope = std::pow(std::max(0.0, 1.0 - t / duration), 2.4);
    // Rises from 0 to 1 over 35 ms, so the sound starts without a click; at 17.5 ms the factor is
    // 0.5.
    const double attack = std::min(t / 0.035, 1.0);
    const double first = std::sin(2 * std::numbers::pi * 523.25 * t) * std::exp(-5.2 * t) * 0.08;
    double second = 0;
    // The second note joins at 0.12 s. Its own clock u starts at 0 there, so its sine also begins
    // at zero.
    if (t >= 0.12) {
      const double u = std::max(t - 0.12, 0.0);
      second = std::sin(2 * std::numbers::pi * 783.99 * u) * std::exp(-6.4 * u) * 0.055;
    }
    result[i] = static_cast<float>(envelope * attack * (first + second));
  }
  return result;
}

bool LaunchChime::isEnabled(const Defaults &defaults) {
  const auto stored = defaults.string(settingKey);
  return !(stored && (*stored == "false" || *stored == "0"));
}
