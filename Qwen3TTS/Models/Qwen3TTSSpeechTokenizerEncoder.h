#pragma once

// The codec encoder: a 24 kHz waveform to codec codes at 12.5 frames per second, through the
// convolutional SEANet encoder, a causal transformer over its frames, a strided convolution that
// halves the frame rate and a split residual vector quantizer.

#include "Array/Array.h"
#include "NN/Module.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"

#include <cstdint>

namespace qwen3tts {

class Qwen3TTSSpeechTokenizerEncoder : public nn::Module {
public:
  explicit Qwen3TTSSpeechTokenizerEncoder(const Qwen3TTSTokenizerEncoderConfig &config);

  // audio [B, audio_channels, samples], samples >= 1, to uint32 codes [B, 16, frames].
  nd::Array encode(const nd::Array &audio) const;

  // Derives every codebook's tables from its loaded sums.
  void initializeCodebooks();

  // Codebooks of a codec frame; the quantizer computes num_quantizers of them.
  static constexpr std::int64_t validNumQuantizers = 16;

  const Qwen3TTSTokenizerEncoderConfig config;
};

} // namespace qwen3tts
