#pragma once

// Small synthetic signals at 24 kHz for the sample-processing tests. Tones repeat one period table,
// so equal stretches are bit-identical and score exactly alike.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <vector>

namespace signals {

using Samples = std::vector<float>;

inline constexpr std::size_t secondsToSamples(double seconds) {
  return static_cast<std::size_t>(seconds * 24000);
}

inline Samples silence(std::size_t count) {
  return Samples(count, 0.0f);
}

inline Samples constant(std::size_t count, float value) {
  return Samples(count, value);
}

// A sine of `period` samples starting at phase 0 (period 120 is 200 Hz at 24 kHz).
inline Samples tone(std::size_t count, float amplitude, std::size_t period = 120) {
  Samples table(period);
  for (std::size_t k = 0; k < period; ++k) {
    table[k] =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * static_cast<double>(k) /
                                                static_cast<double>(period)));
  }
  Samples samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = table[i % period];
  }
  return samples;
}

// Uniform noise in [-amplitude, amplitude] from a fixed generator: the same on every run.
inline Samples noise(std::size_t count, float amplitude, std::uint32_t seed = 1) {
  Samples samples(count);
  std::uint32_t state = seed;
  for (float &sample : samples) {
    state = state * 1664525u + 1013904223u;
    const double unit = static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
    sample = static_cast<float>((2 * unit - 1) * amplitude);
  }
  return samples;
}

// +value, -value, +value, ... (a click when short).
inline Samples alternating(std::size_t count, float value) {
  Samples samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = i % 2 == 0 ? value : -value;
  }
  return samples;
}

inline Samples join(std::initializer_list<Samples> parts) {
  Samples joined;
  for (const Samples &part : parts) {
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

inline Samples slice(const Samples &samples, std::size_t start, std::size_t end) {
  return {samples.begin() + static_cast<std::ptrdiff_t>(start),
          samples.begin() + static_cast<std::ptrdiff_t>(end)};
}

// The samples with `value` written at `index`.
inline Samples withSample(Samples samples, std::size_t index, float value) {
  samples.at(index) = value;
  return samples;
}

// The samples with `offset` added from `index` on: a step.
inline Samples withOffsetFrom(Samples samples, std::size_t index, float offset) {
  for (std::size_t i = index; i < samples.size(); ++i) {
    samples[i] += offset;
  }
  return samples;
}

inline float peak(const Samples &samples) {
  float largest = 0;
  for (const float sample : samples) {
    largest = std::fmax(largest, std::fabs(sample));
  }
  return largest;
}

} // namespace signals
