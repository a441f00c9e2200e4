#pragma once

// The codec decoder's transformer: pre-normalised layers of self-attention without any position
// encoding and without a mask, so every frame attends to every frame of the utterance, earlier
// and later. Arrays are [B, T, C].

#include "Array/Array.h"
#include "NN/Linear.h"
#include "NN/Module.h"
#include "NN/RMSNorm.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"

#include <cstdint>
#include <memory>

namespace qwen3tts {

// x · `scale` [dimensions] over the last axis.
class LayerScale : public nn::Module {
public:
  LayerScale(std::int64_t dimensions, float initialScale);

  nd::Array forward(const nd::Array &x) const;

  const nd::Array &scale() const { return scale_; }

private:
  nd::Array scale_;
};

// down_proj(silu(gate_proj(x)) · up_proj(x)), without biases.
class DecoderMLP : public nn::Module {
public:
  DecoderMLP(std::int64_t hiddenSize, std::int64_t intermediateSize);

  nd::Array forward(const nd::Array &x) const;

  const std::shared_ptr<nn::Linear> gateProj;
  const std::shared_ptr<nn::Linear> upProj;
  const std::shared_ptr<nn::Linear> downProj;
};

// Unmasked self-attention with numKVHeads key/value heads shared by groups of query heads;
// `q_proj`, `k_proj`, `v_proj`, `o_proj` without biases.
class DecoderTransformerAttention : public nn::Module {
public:
  explicit DecoderTransformerAttention(const Qwen3TTSTokenizerDecoderConfig &config);

  // [B, T, hidden_size] to [B, T, hidden_size]. Attention runs over blocks of keys, so its memory
  // grows with T, not T².
  nd::Array forward(const nd::Array &x) const;

  const std::int64_t numHeads;
  const std::int64_t numKVHeads;
  const std::int64_t headDim;
  const float scale;
  const std::shared_ptr<nn::Linear> qProj;
  const std::shared_ptr<nn::Linear> kProj;
  const std::shared_ptr<nn::Linear> vProj;
  const std::shared_ptr<nn::Linear> oProj;
};

// h = x + self_attn_layer_scale(self_attn(input_layernorm(x)));
// h + mlp_layer_scale(mlp(post_attention_layernorm(h))).
class DecoderTransformerLayer : public nn::Module {
public:
  explicit DecoderTransformerLayer(const Qwen3TTSTokenizerDecoderConfig &config);

  nd::Array forward(const nd::Array &x) const;

  const std::shared_ptr<DecoderTransformerAttention> selfAttn;
  const std::shared_ptr<DecoderMLP> mlp;
  const std::shared_ptr<nn::RMSNorm> inputLayernorm;
  const std::shared_ptr<nn::RMSNorm> postAttentionLayernorm;
  const std::shared_ptr<LayerScale> selfAttnLayerScale;
  const std::shared_ptr<LayerScale> mlpLayerScale;
};

// output_proj(norm(layers(input_proj(x)))): latent_dim to hidden_size and back, with biases on
// both projections.
class DecoderTransformer : public nn::Module {
public:
  explicit DecoderTransformer(const Qwen3TTSTokenizerDecoderConfig &config);

  // [B, T, latent_dim] to [B, T, latent_dim].
  nd::Array forward(const nd::Array &x) const;

  const std::int64_t hiddenSize;
  const std::int64_t latentDim;
  const std::shared_ptr<nn::Linear> inputProj;
  const std::shared_ptr<nn::Linear> outputProj;
  const std::shared_ptr<nn::ModuleList<DecoderTransformerLayer>> layers;
  const std::shared_ptr<nn::RMSNorm> norm;
};

} // namespace qwen3tts
