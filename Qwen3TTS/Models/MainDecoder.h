#pragma once

// The convolutional half of the codec decoder: from the upsampled latent to the waveform. Every
// module here takes and returns channels-last arrays [B, T, C] and is causal; the forward passes
// take the CausalContext of the chunk they run in (CausalConv1d.h).

#include "Array/Array.h"
#include "NN/LayerNorm.h"
#include "NN/Linear.h"
#include "NN/Module.h"
#include "Qwen3TTS/Models/CausalConv1d.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"

#include <cstdint>
#include <memory>

namespace qwen3tts {

// x + 1 / (e^beta + eps) · sin(x · e^alpha)² per channel; `alpha` and `beta` [channels] hold
// logarithms, and eps is 1e-9.
class SnakeBeta : public nn::Module {
public:
  explicit SnakeBeta(std::int64_t channels);

  // [B, T, channels] to [B, T, channels].
  nd::Array forward(const nd::Array &x) const;

  static constexpr float eps = 1e-9f;
  const std::int64_t channels;
  const nd::Array &alpha() const { return alpha_; }
  const nd::Array &beta() const { return beta_; }

private:
  nd::Array alpha_;
  nd::Array beta_;
};

// x + gamma · pwconv2(gelu(pwconv1(norm(dwconv(x))))): a causal depthwise convolution of kernel
// 7, layer normalisation (eps 1e-6), a 4·dim feed-forward with exact GELU, and `gamma` [dim].
class ConvNeXtBlock : public nn::Module {
public:
  explicit ConvNeXtBlock(std::int64_t dim);

  nd::Array forward(const nd::Array &x, CausalContext &context) const;

  const std::int64_t dim;
  const std::shared_ptr<CausalConv1d> dwconv;
  const std::shared_ptr<nn::LayerNorm> norm;
  const std::shared_ptr<nn::Linear> pwconv1;
  const std::shared_ptr<nn::Linear> pwconv2;
  const nd::Array &gamma() const { return gamma_; }

private:
  nd::Array gamma_;
};

// x + conv2(act2(conv1(act1(x)))): a kernel-7 convolution at the given dilation, then a kernel-1
// one, each after a SnakeBeta.
class DecoderResidualUnit : public nn::Module {
public:
  DecoderResidualUnit(std::int64_t dim, std::int64_t dilation);

  nd::Array forward(const nd::Array &x, CausalContext &context) const;

  const std::shared_ptr<SnakeBeta> snake1;
  const std::shared_ptr<CausalConv1d> conv1;
  const std::shared_ptr<SnakeBeta> snake2;
  const std::shared_ptr<CausalConv1d> conv2;
};

// A SnakeBeta, a transposed convolution that halves the channels and multiplies the steps by
// upsample_rates[layerIdx], then residual units at dilations 1, 3 and 9.
class DecoderBlock : public nn::Module {
public:
  DecoderBlock(const Qwen3TTSTokenizerDecoderConfig &config, std::size_t layerIdx);

  // [B, T, inDim] to [B, T · upsampleRate, outDim].
  nd::Array forward(const nd::Array &x, CausalContext &context) const;

  const std::int64_t inDim;
  const std::int64_t outDim;
  const std::int64_t upsampleRate;
  const std::shared_ptr<SnakeBeta> snake;
  const std::shared_ptr<CausalTransposeConv1d> upsample;
  const std::shared_ptr<DecoderResidualUnit> res1;
  const std::shared_ptr<DecoderResidualUnit> res2;
  const std::shared_ptr<DecoderResidualUnit> res3;
};

// initConv (latent_dim to decoder_dim, kernel 7), four DecoderBlocks, a SnakeBeta and outConv
// (decoder_dim / 16 to one channel, kernel 7), with no final activation.
class MainDecoder : public nn::Module {
public:
  explicit MainDecoder(const Qwen3TTSTokenizerDecoderConfig &config);

  // [B, T, latent_dim] to [B, T · (product of the first four upsample_rates), 1].
  nd::Array forward(const nd::Array &x, CausalContext &context) const;

  const std::shared_ptr<CausalConv1d> initConv;
  const std::shared_ptr<DecoderBlock> block0;
  const std::shared_ptr<DecoderBlock> block1;
  const std::shared_ptr<DecoderBlock> block2;
  const std::shared_ptr<DecoderBlock> block3;
  const std::shared_ptr<SnakeBeta> outSnake;
  const std::shared_ptr<CausalConv1d> outConv;
};

} // namespace qwen3tts
