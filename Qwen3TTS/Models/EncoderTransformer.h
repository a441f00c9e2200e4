#pragma once

// The codec encoder's transformer: pre-normalised layers of causal self-attention with rotary
// positions over the SEANet frames of one clip. Each frame attends to itself and every earlier
// frame, with no window. Arrays are [B, T, C].

#include "Array/Array.h"
#include "NN/KVCache.h"
#include "NN/LayerNorm.h"
#include "NN/Linear.h"
#include "NN/Module.h"
#include "NN/RoPE.h"
#include "Qwen3TTS/Models/DecoderTransformer.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qwen3tts {

struct EncoderTransformerConfig {
  std::int64_t dModel = 0;
  std::int64_t numHeads = 0;
  std::int64_t numLayers = 0;
  std::optional<float> layerScale; // none: the layers have no layer scales
  std::int64_t maxPeriod = 0;      // rotary base
  std::int64_t kvRepeat = 1;       // query heads per key/value head
  std::int64_t dimFeedforward = 0;

  std::int64_t headDim() const { return dModel / numHeads; }

  // The transformer of a codec's (validated) encoder section.
  static EncoderTransformerConfig from(const Qwen3TTSTokenizerEncoderConfig &config);
};

// One key/value cache per transformer layer.
using EncoderCaches = std::vector<nn::KVCache>;

// Causal attention with rotary positions; `q_proj`, `k_proj`, `v_proj`, `o_proj` without biases,
// numHeads / kvRepeat key/value heads.
class EncoderAttention : public nn::Module {
public:
  explicit EncoderAttention(const EncoderTransformerConfig &config);

  // [B, T, dModel] to [B, T, dModel]. The frames stand after the cache's positions, and their
  // keys and values are appended to it.
  nd::Array forward(const nd::Array &x, nn::KVCache &cache) const;

  const EncoderTransformerConfig cfg;
  const float scale;
  const std::shared_ptr<nn::Linear> qProj;
  const std::shared_ptr<nn::Linear> kProj;
  const std::shared_ptr<nn::Linear> vProj;
  const std::shared_ptr<nn::Linear> oProj;
  const nn::RoPE rope;
};

// linear2(geluApprox(linear1(x))), without biases.
class EncoderMLP : public nn::Module {
public:
  explicit EncoderMLP(const EncoderTransformerConfig &config);

  nd::Array forward(const nd::Array &x) const;

  const std::shared_ptr<nn::Linear> linear1;
  const std::shared_ptr<nn::Linear> linear2;
};

// x + layer_scale_1(self_attn(norm1(x))), then h + layer_scale_2(gating(norm2(h))); without
// layer scales the branches add unscaled.
class EncoderTransformerLayer : public nn::Module {
public:
  explicit EncoderTransformerLayer(const EncoderTransformerConfig &config);

  nd::Array forward(const nd::Array &x, nn::KVCache &cache) const;

  const std::shared_ptr<EncoderAttention> selfAttn;
  const std::shared_ptr<EncoderMLP> gating;
  const std::shared_ptr<nn::LayerNorm> norm1;
  const std::shared_ptr<nn::LayerNorm> norm2;
  const std::shared_ptr<LayerScale> layerScale1; // null without layer scales
  const std::shared_ptr<LayerScale> layerScale2;
};

class EncoderTransformer : public nn::Module {
public:
  explicit EncoderTransformer(const EncoderTransformerConfig &config);

  // [B, T, dModel] to [B, T, dModel]; layer i uses caches[i].
  nd::Array forward(const nd::Array &x, EncoderCaches &caches) const;

  // One new, empty cache per layer.
  EncoderCaches makeCache() const;

  const std::shared_ptr<nn::ModuleList<EncoderTransformerLayer>> layers;
};

// The transformer under the key the checkpoint gives it. The codec's transformer keeps its
// width, so it has no input or output projections.
class EncoderProjectedTransformer : public nn::Module {
public:
  explicit EncoderProjectedTransformer(const EncoderTransformerConfig &config);

  nd::Array forward(const nd::Array &x, EncoderCaches &caches) const;
  EncoderCaches makeCache() const;

  const std::shared_ptr<EncoderTransformer> transformer;
};

} // namespace qwen3tts
