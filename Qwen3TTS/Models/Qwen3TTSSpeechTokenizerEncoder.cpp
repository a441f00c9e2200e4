/*
 * Encodes a waveform into codec codes in one pass: convolutional encoder, transformer, strided
 * convolution, then quantizer. The constructor derives the stride of that convolution from the
 * sampling rate, the encoder's ratios and the target frame rate. Codebook tables must be
 * initialised after the weights are loaded and before encode is called.
 */
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizerEncoder.h"

#include "Array/Ops.h"

namespace qwen3tts {
namespace {

// sampling_rate / (product of the SEANet ratios) / frame_rate in single precision, truncated.
std::int64_t downsampleStride(const Qwen3TTSTokenizerEncoderConfig &config) {
  // For example, 24000 Hz with ratios whose product is 960 gives 25 frames per second, and
  // dividing by a frame rate of 12.5 gives a stride of 2.
  std::int64_t hop = 1;
  for (const std::int64_t ratio : config.upsamplingRatios) {
    hop *= ratio;
  }
  return static_cast<std::int64_t>(static_cast<float>(config.samplingRate) /
                                   static_cast<float>(hop) / config.frameRate);
}

} // namespace

EncoderConvDownsample1d::EncoderConvDownsample1d(std::int64_t stride, std::int64_t dim, bool causal)
    : conv(child("conv", std::make_shared<StreamableConv1d>(dim, dim, 2 * stride, stride, 1, false,
                                                            causal, "edge"))) {}

nd::Array EncoderConvDownsample1d::forward(const nd::Array &x) const {
  return conv->forward(x);
}

Qwen3TTSSpeechTokenizerEncoder::Qwen3TTSSpeechTokenizerEncoder(
    const Qwen3TTSTokenizerEncoderConfig &config)
    : config(config)
    , encoder(child("encoder", std::make_shared<SeanetEncoder>(SeanetEncoderConfig::from(config))))
    , encoderTransformer(child("encoder_transformer", std::make_shared<EncoderProjectedTransformer>(
                                                          EncoderTransformerConfig::from(config))))
    , downsample(child("downsample",
                       std::make_shared<EncoderConvDownsample1d>(
                           downsampleStride(config), config.hiddenSize, config.useCausalConv)))
    , quantizer(child("quantizer", std::make_shared<EncoderSplitResidualVectorQuantizer>(
                                       config.codebookDim, config.hiddenSize, config.hiddenSize,
                                       config.numQuantizers, config.codebookSize))) {}

// The stages work channels-last, hence the transpose to [B, samples, channels]. The caches are
// local, which keeps this method const and separate calls independent.
nd::Array Qwen3TTSSpeechTokenizerEncoder::encode(const nd::Array &audio) const {
  EncoderCaches caches = encoderTransformer->makeCache();
  const nd::Array latent = encoder->forward(nd::transpose(audio, {0, 2, 1}));
  const nd::Array frames = downsample->forward(encoderTransformer->forward(latent, caches));
  // Axis 1 is the codebook axis. The quantizer may compute more codebooks than a codec frame
  // holds, so only the first 16 are kept.
  return nd::slice(quantizer->encode(frames), 1, 0, validNumQuantizers);
}

void Qwen3TTSSpeechTokenizerEncoder::initializeCodebooks() {
  quantizer->initializeCodebooks();
}

} // namespace qwen3tts
