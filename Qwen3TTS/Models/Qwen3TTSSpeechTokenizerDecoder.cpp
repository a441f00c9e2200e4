/*
 * Decodes codec frames into a waveform in two phases. The quantizer, the first convolution and the
 * transformer run once over the whole clip; then the upsample stages and the main decoder run
 * chunk by chunk, and their samples are copied into one buffer allocated beforehand. One
 * CausalContext passes through all chunks, so they must run in time order from the first frame on.
 * The buffer is sized from the blocks actually built, not from the configured total.
 */
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizerDecoder.h"

#include "Array/Ops.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qwen3tts {
namespace {

// The configuration, once it is known that a decoder can be built from it.
Qwen3TTSTokenizerDecoderConfig validated(const Qwen3TTSTokenizerDecoderConfig &config) {
  config.validate();
  return config;
}

} // namespace

DecoderUpsampleStage::DecoderUpsampleStage(std::int64_t latentDim, std::int64_t ratio)
    : upsample(
          child("0", std::make_shared<CausalTransposeConv1d>(latentDim, latentDim, ratio, ratio)))
    , block(child("1", std::make_shared<ConvNeXtBlock>(latentDim))) {}

nd::Array DecoderUpsampleStage::forward(const nd::Array &x, CausalContext &context) const {
  return block->forward(upsample->forward(x, context), context);
}

// config is declared first in the class, so a failing validation throws before any layer is built,
// and the initialisers below read the validated member.
Qwen3TTSSpeechTokenizerDecoder::Qwen3TTSSpeechTokenizerDecoder(
    const Qwen3TTSTokenizerDecoderConfig &decoderConfig)
    : config(validated(decoderConfig))
    , totalUpsample(config.totalUpsample())
    , quantizer(child("quantizer",
                      std::make_shared<SplitResidualVectorQuantizer>(
                          config.codebookDim, config.numQuantizers, config.numSemanticQuantizers,
                          config.codebookSize, config.semanticCodebookSize)))
    , preConv(child("pre_conv",
                    std::make_shared<CausalConv1d>(config.codebookDim, config.latentDim, 3)))
    , preTransformer(child("pre_transformer", std::make_shared<DecoderTransformer>(config)))
    , upsample(child("upsample", std::make_shared<nn::ModuleList<DecoderUpsampleStage>>()))
    , mainDecoder(child("decoder", std::make_shared<MainDecoder>(config))) {
  for (const std::int64_t ratio : config.upsamplingRatios) {
    upsample->append(std::make_shared<DecoderUpsampleStage>(config.latentDim, ratio));
  }
}

// Multiplies the strides and rates of the blocks themselves, so that the buffer size and the copy
// offsets in forward match what upsampleChunk returns.
std::int64_t Qwen3TTSSpeechTokenizerDecoder::samplesPerFrame() const {
  std::int64_t product = 1;
  for (const auto &stage : *upsample) {
    product *= stage->upsample->stride;
  }
  for (const DecoderBlock *block : {mainDecoder->block0.get(), mainDecoder->block1.get(),
                                    mainDecoder->block2.get(), mainDecoder->block3.get()}) {
    product *= block->upsampleRate;
  }
  return product;
}

nd::Array Qwen3TTSSpeechTokenizerDecoder::upsampleChunk(const nd::Array &frames,
                                                        CausalContext &context) const {
  nd::Array h = frames;
  for (const auto &stage : *upsample) {
    h = stage->forward(h, context);
  }
  return mainDecoder->forward(h, context);
}

nd::Array Qwen3TTSSpeechTokenizerDecoder::forward(const nd::Array &codes, std::int64_t chunkFrames,
                                                  const std::function<void(double)> &progress) const {
  if (chunkFrames < 1) {
    throw std::invalid_argument("codec decode: chunks need at least one frame, got " +
                                std::to_string(chunkFrames));
  }
  // [B, codebook_dim, T], channels-last from here on.
  const nd::Array latent = nd::transpose(quantizer->decode(codes), {0, 2, 1});
  // The first convolution sees all frames in one call, so its context is separate and is not used
  // again.
  CausalContext preContext;
  const nd::Array hidden = preTransformer->forward(preConv->forward(latent, preContext));

  const std::int64_t batch = hidden.shape(0);
  const std::int64_t frames = hidden.shape(1);
  std::int64_t samples = 0;
  // Checked before the allocation, because a wrapped product would give a buffer of the wrong
  // size.
  if (__builtin_mul_overflow(frames, samplesPerFrame(), &samples)) {
    throw std::invalid_argument("codec decode: " + std::to_string(frames) +
                                " frames give more samples than fit 64 bits");
  }
  nd::Array audio = nd::Array::allocate({batch, 1, samples}, nd::DType::float32);
  float *out = audio.mutableData<float>();
  // Declared outside the loop so that each chunk continues from the state the one before left; a
  // new context per chunk would break the waveform at chunk boundaries.
  CausalContext context;
  // With 70 frames and chunks of 32 the ranges are 0–32, 32–64 and 64–70, and progress receives
  // 32/70, 64/70 and 1.
  for (std::int64_t start = 0; start < frames; start += chunkFrames) {
    const std::int64_t stop = std::min(frames, start + chunkFrames);
    const nd::Array chunk = nd::clip(upsampleChunk(nd::slice(hidden, 1, start, stop), context),
                                     nd::Array(-1.0f), nd::Array(1.0f));
    const std::int64_t length = chunk.shape(1);
    for (std::int64_t b = 0; b < batch; ++b) {
      // The chunk holds its rows back to back, length samples each, while a row of the output is
      // samples long. At 1920 samples per frame, the chunk starting at frame 32 lands 61440
      // samples into its row.
      std::copy_n(chunk.data<float>() + b * length, length,
                  out + b * samples + start * samplesPerFrame());
    }
    if (progress) {
      progress(static_cast<double>(stop) / static_cast<double>(frames));
    }
  }
  return audio;
}

} // namespace qwen3tts
