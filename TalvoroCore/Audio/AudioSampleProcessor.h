#pragma once

#include "TalvoroCore/Audio/AudioPreparationReport.h"
#include "TalvoroCore/Audio/GeneratedAudioQualityReport.h"

#include <optional>
#include <span>
#include <vector>

// Pure signal processing on mono single-precision samples: cleaning of reference clips, polishing
// and measuring of generated audio. Every length is derived from the sample rate passed in.
// Non-finite samples are tolerated everywhere: they never break an ordering or an index.
namespace AudioSampleProcessor {

// Sample rate of every reference clip and every generated take.
inline constexpr int targetSampleRate = 24000;

struct PreparedSamples {
  std::vector<float> samples;
  AudioPreparationReport report;
};

// Turns a decoded recording into a reference clip: the loudest window of at most
// `maximumDuration` seconds, trimmed, high-passed, optionally noise-gated and peak-normalised.
// Non-finite input samples count as silence. An empty input gives an empty clip and a zero report.
PreparedSamples prepare(std::vector<float> samples, int sampleRate, bool reduceBackgroundNoise,
                        std::optional<double> maximumDuration);

// Keeps the span between the first and last clearly audible 10 ms frame, with `padding` seconds
// on both sides; input that is short, silent or has too short an audible span comes back as is.
std::vector<float> trimSilence(std::vector<float> samples, int sampleRate, double padding);

// Cuts a false start and a trailing tail, levels the peak and fades both edges. Non-finite
// samples are kept, so the caller can still reject the waveform.
std::vector<float> polishGeneratedAudio(std::vector<float> samples, int sampleRate);

// Clipping, discontinuities and grit of a (polished) waveform. Fewer than 3 samples, or any
// non-finite sample, give the worst-case report (0, 1, 1, 1, 100).
GeneratedAudioQualityReport generatedAudioQuality(std::span<const float> samples, int sampleRate);

// Peak over RMS of the finite samples, the RMS taken over all samples; 0 when there is no level.
double crestFactor(std::span<const float> samples);

// Largest jump between two neighbouring finite samples, relative to the finite peak.
double maximumSampleJumpRatio(std::span<const float> samples);

} // namespace AudioSampleProcessor
