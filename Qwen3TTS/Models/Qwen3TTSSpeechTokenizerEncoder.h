#pragma once

// The codec encoder: a 24 kHz waveform to codec codes at 12.5 frames per second, through the
// convolutional SEANet encoder (25 frames per second), a causal transformer over its frames, a
// strided convolution that halves the frame rate and a split residual vector quantizer. Every
// stage computes a frame from samples up to that frame's end only, so the codes of a clip's
// first 1920 · n samples are the first n frames of the clip's codes.

#include "Array/Array.h"
#include "NN/Module.h"
#include "Qwen3TTS/Models/EncoderSplitResidualVectorQuantizer.h"
#include "Qwen3TTS/Models/EncoderTransformer.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"
#include "Qwen3TTS/Models/SeanetEncoder.h"

#include <cstdint>
#include <memory>

namespace qwen3tts {

// A convolution of kernel 2 · stride that divides the frames by stride (rounding up), padding
// with copies of the end frames; `conv.conv.conv.weight` [dim, 2 · stride, dim], no bias.
class EncoderConvDownsample1d : public nn::Module {
public:
  EncoderConvDownsample1d(std::int64_t stride, std::int64_t dim, bool causal);

  // [B, T, dim] to [B, ceil(T / stride), dim].
  nd::Array forward(const nd::Array &x) const;

  const std::shared_ptr<StreamableConv1d> conv;
};

class Qwen3TTSSpeechTokenizerEncoder : public nn::Module {
public:
  // From a validated encoder section.
  explicit Qwen3TTSSpeechTokenizerEncoder(const Qwen3TTSTokenizerEncoderConfig &config);

  // audio [B, audio_channels, samples], samples >= 1, to uint32 codes [B, 16, ceil(samples /
  // samples per frame)], the semantic codebook first. The attention caches live only for the
  // call, so every call starts its positions at 0 and attends within its own clip.
  nd::Array encode(const nd::Array &audio) const;

  // Derives every codebook's tables from its loaded sums, the semantic one first.
  void initializeCodebooks();

  // Codebooks of a codec frame; the quantizer computes num_quantizers of them.
  static constexpr std::int64_t validNumQuantizers = 16;

  const Qwen3TTSTokenizerEncoderConfig config;
  const std::shared_ptr<SeanetEncoder> encoder;
  const std::shared_ptr<EncoderProjectedTransformer> encoderTransformer;
  const std::shared_ptr<EncoderConvDownsample1d> downsample;
  const std::shared_ptr<EncoderSplitResidualVectorQuantizer> quantizer;
};

} // namespace qwen3tts
