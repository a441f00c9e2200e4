#pragma once

// The log-mel front end of the speaker encoder: a reflection-padded short-time Fourier transform
// with a periodic Hann window, a Slaney-scale mel filterbank with area normalisation and a
// clamped natural logarithm. Its single-precision constants are those the checkpoints were
// trained with, so they are written out exactly.

#include "Array/Array.h"

#include <cstdint>

namespace qwen3tts {

// The log-mel spectrogram [B, frames, numMels] (float32) of audio [N] or [B, N]. The time axis
// is first padded by (nFft − hopSize) / 2 samples on each side, by reflection when the clip is
// longer than that and by zeros otherwise; frames = (padded − nFft) / hopSize + 1. Throws
// std::invalid_argument for sizes that give no frame (a padded clip shorter than nFft), for a
// winSize other than nFft, and for non-positive sizes.
nd::Array melSpectrogram(const nd::Array &audio, std::int64_t nFft, std::int64_t numMels,
                         std::int64_t sampleRate, std::int64_t hopSize, std::int64_t winSize,
                         float fMin, float fMax);

// The periodic Hann window [n]: 0.5 · (1 − cos(6.283185 · i / n)). n must be positive.
nd::Array hannWindow(std::int64_t n);

// The Slaney mel filterbank [nFft / 2 + 1, numMels], each band a triangle between its left and
// right edge frequencies scaled to unit area (2 / (right − left)). nFft and numMels must be
// positive.
nd::Array melFilterbank(std::int64_t nFft, std::int64_t numMels, std::int64_t sampleRate,
                        float fMin, float fMax);

// x [B, T, C] with `pad` steps mirrored onto each end of the time axis, the edge steps not
// repeated: [B, T + 2·pad, C]. pad ≤ 0 returns x. Throws std::invalid_argument when pad ≥ T,
// where a mirror image would read outside x.
nd::Array reflectPad1d(const nd::Array &x, std::int64_t pad);

} // namespace qwen3tts
