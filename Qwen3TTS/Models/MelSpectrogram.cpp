/*
 * Turns raw audio into log-mel features. melSpectrogram checks its sizes, pads the clip, cuts it
 * into overlapping windowed frames, takes their magnitude spectra, projects those onto triangular
 * mel bands and takes a floored logarithm. The window and the filterbank are computed in single
 * precision on each call, with nothing cached between calls.
 */
#include "Qwen3TTS/Models/MelSpectrogram.h"

#include "Array/FFT.h"
#include "Array/Linalg.h"
#include "Array/Ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace qwen3tts {
namespace {

// 6.28318500518798828125: one unit in the last place below single-precision 2π, as trained.
constexpr float twoPi = 6.283185f;
// Slaney scale: linear below 1000 Hz (200/3 Hz per mel), logarithmic above it.
constexpr float hzPerMel = 66.666664f;    // 66.66666412353515625
// The mel value where the linear and logarithmic parts of the scale meet, 1000 / hzPerMel as a
// float.
constexpr float melAt1000Hz = 15.000001f; // 15.00000095367431640625
constexpr float logStep = 0.068751775f;   // 0.068751774728298187255859375 = ln(6.4) / 27
// The smallest positive float, used as a floor for denominators.
constexpr float smallest = std::numeric_limits<float>::denorm_min();

void checkPositive(const char *operation, const char *name, std::int64_t value) {
  if (value <= 0) {
    throw std::invalid_argument(std::string(operation) + ": " + name + " must be positive, got " +
                                std::to_string(value));
  }
}

// 500 Hz gives 7.5 mel on the linear part; 6400 Hz gives about 15 + ln(6.4) / logStep = 42 on the
// logarithmic part.
float hzToMel(float hz) {
  return hz < 1000.0f ? hz / hzPerMel : melAt1000Hz + std::log(hz / 1000.0f) / logStep;
}

// Inverse of hzToMel, switching branch at the same point: 42 mel gives back about 6400 Hz.
float melToHz(float mel) {
  return mel < melAt1000Hz ? mel * hzPerMel : 1000.0f * std::exp((mel - melAt1000Hz) * logStep);
}

// Keeps a zero-width triangle side from dividing by zero, where 0 / 0 would give NaN.
float guarded(float denominator) {
  return denominator > smallest ? denominator : smallest;
}

// The spectrum [B, frames, nFft / 2 + 1] of the windowed frames of x [B, N]: every frame is
// windowed and the whole batch goes through one transform.
nd::Spectrum computeSTFT(const nd::Array &x, std::int64_t nFft, std::int64_t hopSize,
                         const nd::Array &window) {
  return nd::rfft(nd::multiply(nd::slidingWindows(x, nFft, hopSize), window));
}

} // namespace

nd::Array hannWindow(std::int64_t n) {
  checkPositive("hannWindow", "n", n);
  std::vector<float> window(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    // Dividing by n rather than n - 1 makes the window periodic: n = 4 gives 0, 0.5, 1, 0.5,
    // without a closing zero.
    window[static_cast<std::size_t>(i)] =
        0.5f * (1.0f - std::cos(twoPi * static_cast<float>(i) / static_cast<float>(n)));
  }
  return nd::Array::fromBuffer(window.data(), {n}, nd::DType::float32);
}

nd::Array melFilterbank(std::int64_t nFft, std::int64_t numMels, std::int64_t sampleRate,
                        float fMin, float fMax) {
  checkPositive("melFilterbank", "nFft", nFft);
  checkPositive("melFilterbank", "numMels", numMels);
  const std::int64_t bins = nFft / 2 + 1;
  const float melMin = hzToMel(fMin);
  const float melMax = hzToMel(fMax);
  // Band i uses edges i, i + 1 and i + 2, so numMels bands need numMels + 2 edges and neighbours
  // overlap. They are evenly spaced in mel, not in Hz: three bands over 0 to 40 mel have edges at
  // 0, 10, 20, 30 and 40.
  std::vector<float> edges(static_cast<std::size_t>(numMels + 2));
  for (std::int64_t i = 0; i < numMels + 2; ++i) {
    edges[static_cast<std::size_t>(i)] = melToHz(
        melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(numMels + 1));
  }
  std::vector<float> filterbank(static_cast<std::size_t>(bins * numMels));
  for (std::int64_t i = 0; i < numMels; ++i) {
    const float left = edges[static_cast<std::size_t>(i)];
    const float centre = edges[static_cast<std::size_t>(i + 1)];
    const float right = edges[static_cast<std::size_t>(i + 2)];
    const float norm =
        right - left > smallest ? 2.0f / (right - left) : std::numeric_limits<float>::infinity();
    for (std::int64_t j = 0; j < bins; ++j) {
      // Centre frequency of bin j: at 24000 Hz with nFft 1024, bin 1 lies at 23.4375 Hz.
      const float f =
          static_cast<float>(sampleRate) * static_cast<float>(j) / static_cast<float>(nFft);
      const float lower = (f - left) / guarded(centre - left);
      const float upper = (right - f) / guarded(right - centre);
      // The smaller of the rising and falling lines forms the triangle, and the clamp removes the
      // negative values outside it. With edges 100, 200 and 300 Hz, f = 150 gives min(0.5, 1.5) =
      // 0.5, which the norm 2 / 200 scales to 0.005.
      const float weight = std::max(0.0f, std::min(lower, upper));
      filterbank[static_cast<std::size_t>(j * numMels + i)] = norm * weight;
    }
  }
  return nd::Array::fromBuffer(filterbank.data(), {bins, numMels}, nd::DType::float32);
}

nd::Array reflectPad1d(const nd::Array &x, std::int64_t pad) {
  if (pad <= 0) {
    return x;
  }
  const std::int64_t steps = x.shape().at(1);
  // The mirror reads steps 1 to pad, so at least pad + 1 steps must exist.
  if (pad >= steps) {
    throw std::invalid_argument("reflectPad1d: cannot mirror " + std::to_string(pad) +
                                " steps of a time axis of " + std::to_string(steps));
  }
  // Both slices leave out the edge step: a b c d with pad 2 becomes c b a b c d c b.
  const nd::Array left = nd::reverse(nd::slice(x, 1, 1, pad + 1), 1);
  const nd::Array right = nd::reverse(nd::slice(x, 1, steps - pad - 1, steps - 1), 1);
  return nd::concatenate({left, x, right}, 1);
}

nd::Array melSpectrogram(const nd::Array &audio, std::int64_t nFft, std::int64_t numMels,
                         std::int64_t sampleRate, std::int64_t hopSize, std::int64_t winSize,
                         float fMin, float fMax) {
  checkPositive("melSpectrogram", "nFft", nFft);
  checkPositive("melSpectrogram", "numMels", numMels);
  checkPositive("melSpectrogram", "hopSize", hopSize);
  // The window is multiplied directly onto frames of nFft samples, so the two lengths must agree.
  if (winSize != nFft) {
    throw std::invalid_argument("melSpectrogram: winSize " + std::to_string(winSize) +
                                " differs from nFft " + std::to_string(nFft));
  }
  if (audio.ndim() != 1 && audio.ndim() != 2) {
    throw std::invalid_argument("melSpectrogram: audio must be [N] or [B, N], got " +
                                std::to_string(audio.ndim()) + " axes");
  }
  const nd::Array batched = audio.ndim() == 1 ? nd::expandDims(audio, 0) : audio;
  const std::int64_t samples = batched.shape()[1];
  // With nFft 1024 and hop 256 this is 384 per side, so 24000 samples become 24768 and give 93
  // frames, the whole hops in the clip.
  const std::int64_t pad = (nFft - hopSize) / 2;
  if (samples + 2 * pad < nFft) {
    throw std::invalid_argument("melSpectrogram: " + std::to_string(samples) +
                                " samples give no frame of " + std::to_string(nFft));
  }
  // reflectPad1d throws on a clip no longer than pad, so such a clip gets zeros instead. The
  // temporary last axis supplies the channel axis that reflectPad1d expects.
  const nd::Array padded = pad < samples
                               ? nd::squeeze(reflectPad1d(nd::expandDims(batched, 2), pad), 2)
                               : nd::pad(batched, {{0, 0}, {pad, pad}});

  const nd::Spectrum spectrum = computeSTFT(padded, nFft, hopSize, hannWindow(winSize));
  // The 1e-9 under the root gives a silent bin a magnitude of about 3.2e-5 instead of 0.
  const nd::Array magnitude = nd::sqrt(
      nd::add(nd::add(nd::square(spectrum.real), nd::square(spectrum.imag)), nd::Array(1e-9f)));
  const nd::Array mel = nd::matmul(magnitude, melFilterbank(nFft, numMels, sampleRate, fMin, fMax));
  // The floor keeps the logarithm finite; the lowest possible output is ln(1e-5), about -11.5.
  return nd::log(nd::maximum(mel, nd::Array(1e-5f)));
}

} // namespace qwen3tts
