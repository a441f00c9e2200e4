#pragma once

// The codec decoder: codec frames (one code per codebook, 12.5 frames per second) to a 24 kHz
// waveform of totalUpsample samples per frame (1920 with the defaults). The quantizers give a
// latent, a causal convolution and the bidirectional transformer run over all frames at once,
// and the causal upsampling stack after them runs over time in chunks of frames, so decoding
// thousands of frames needs memory for one chunk's activations, not for the whole waveform's.

#include "Array/Array.h"
#include "NN/Module.h"
#include "Qwen3TTS/Models/CausalConv1d.h"
#include "Qwen3TTS/Models/DecoderTransformer.h"
#include "Qwen3TTS/Models/MainDecoder.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"
#include "Qwen3TTS/Models/SplitResidualVectorQuantizer.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace qwen3tts {

// One stage after the transformer: "0" a transposed convolution multiplying the steps by its
// ratio, "1" a ConvNeXt block.
class DecoderUpsampleStage : public nn::Module {
public:
  DecoderUpsampleStage(std::int64_t latentDim, std::int64_t ratio);

  nd::Array forward(const nd::Array &x, CausalContext &context) const;

  const std::shared_ptr<CausalTransposeConv1d> upsample;
  const std::shared_ptr<ConvNeXtBlock> block;
};

class Qwen3TTSSpeechTokenizerDecoder : public nn::Module {
public:
  // Frames whose upsampling stack runs together: about 24 MB per activation with the default
  // sizes, and long enough for the matrix products to stay efficient.
  static constexpr std::int64_t defaultChunkFrames = 32;

  // Throws ConfigurationError when the configuration cannot be built
  // (Qwen3TTSTokenizerDecoderConfig::validate).
  explicit Qwen3TTSSpeechTokenizerDecoder(const Qwen3TTSTokenizerDecoderConfig &config);

  // Integer codes [B, Q, T] (codebook 0 first; Q as SplitResidualVectorQuantizer::decode takes
  // them) to the waveform [B, 1, T · totalUpsample] (1920 · T with the defaults), clipped to
  // [−1, 1]; upsample rates past the first four build no block and add no samples. The
  // upsampling stack runs over chunkFrames frames at a time (at least 1); the result does not
  // depend on it beyond float rounding. Codes outside their codebooks and codes of another shape
  // are refused with std::invalid_argument before anything runs. `progress`, when given, receives
  // the share of the frames decoded after each chunk.
  nd::Array forward(const nd::Array &codes, std::int64_t chunkFrames = defaultChunkFrames,
                    const std::function<void(double)> &progress = {}) const;

  const Qwen3TTSTokenizerDecoderConfig config;
  const std::int64_t totalUpsample;
  const std::shared_ptr<SplitResidualVectorQuantizer> quantizer;
  const std::shared_ptr<CausalConv1d> preConv;
  const std::shared_ptr<DecoderTransformer> preTransformer;
  const std::shared_ptr<nn::ModuleList<DecoderUpsampleStage>> upsample;
  const std::shared_ptr<MainDecoder> mainDecoder;

private:
  // Output samples of one frame: the ratios of the upsample stages times the rates of the four
  // decoder blocks.
  std::int64_t samplesPerFrame() const;
  // The stack after the transformer for one chunk of frames [B, n, latent_dim]: [B, n ·
  // samplesPerFrame(), 1].
  nd::Array upsampleChunk(const nd::Array &frames, CausalContext &context) const;
};

} // namespace qwen3tts
