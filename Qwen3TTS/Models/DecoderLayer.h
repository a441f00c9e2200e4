#pragma once

// The pieces both transformers of the model are made of: the talker (Qwen3TTSTalker.h) and its
// code predictor (Qwen3TTSCodePredictor.h) build the same attention, feed-forward block and
// pre-normalised decoder layer, each with its own sizes.

#include "Array/Array.h"
#include "NN/KVCache.h"
#include "NN/Linear.h"
#include "NN/Module.h"
#include "NN/RMSNorm.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qwen3tts {

// One attention key/value cache per layer, in layer order; one list belongs to one generation.
using KVCacheList = std::vector<nn::KVCache>;

// `layers` new, empty caches, each sized for `capacity` positions (see nn::KVCache).
KVCacheList makeCacheList(std::size_t layers, std::int64_t capacity);

// The rotary tables (cos, sin), each [B, L, headDim].
using PositionEmbeddings = std::pair<nd::Array, nd::Array>;

// How the new positions of one call are masked: by an additive mask the caller gives
// (broadcast to [B, heads, L, cached + L]), causally (each new position sees every cached one,
// itself and those before it), or not at all (a single new position sees everything).
struct AttentionMasking {
  std::optional<nd::Array> additive;
  bool causal = false;
};

// (q·cos + rotateHalf(q)·sin, k·cos + rotateHalf(k)·sin) for q [B, nH, L, D], k [B, nKV, L, D]
// and cos, sin [B, L, D], which every head shares; rotateHalf(x) = [−x[..., D/2:], x[..., :D/2]],
// so the rotary pairs are (j, j + D/2), not adjacent elements.
std::pair<nd::Array, nd::Array> applyRotaryPosEmb(const nd::Array &q, const nd::Array &k,
                                                  const nd::Array &cos, const nd::Array &sin);

// 1 / base^(i / dim) for the even i below dim, in float32: the dim/2 rotary frequencies.
nd::Array rotaryInverseFrequencies(std::int64_t dim, float base);

// The masking of a call with `length` new positions and no mask of the caller's: causal for two
// or more, none for one.
AttentionMasking builtMasking(const std::optional<nd::Array> &mask, std::int64_t length);

// The first `layers` caches of `cache` exist (an absent list is fine). Throws
// std::invalid_argument naming `owner` otherwise.
void checkCacheList(const KVCacheList *cache, std::size_t layers, const char *owner);

// Positions offset, offset + 1, ... of `length` new positions for every batch row: int32
// [batch, length]. Throws std::invalid_argument when the last one does not fit 32 bits.
nd::Array builtPositions(std::int64_t offset, std::int64_t batch, std::int64_t length);

struct AttentionSizes {
  std::int64_t hiddenSize = 0;
  std::int64_t numHeads = 0;
  std::int64_t numKVHeads = 0;
  std::int64_t headDim = 0;
  float rmsNormEps = 0.0f;
};

// Self-attention with per-head RMS normalisation of queries and keys before the rotation, and
// nKV key/value heads shared by groups of nH / nKV consecutive query heads:
// `q_proj`, `k_proj`, `v_proj`, `o_proj` (no biases), `q_norm`, `k_norm` [headDim].
class DecoderAttention : public nn::Module {
public:
  DecoderAttention(const AttentionSizes &sizes, std::int64_t layerIdx);

  // x [B, L, hidden] to [B, L, hidden]. With a cache, the new keys and values are appended to
  // it and the queries attend over everything it holds.
  nd::Array forward(const nd::Array &x, const PositionEmbeddings &positionEmbeddings,
                    const AttentionMasking &mask, nn::KVCache *cache) const;

  const std::int64_t layerIdx;
  const std::int64_t numHeads;
  const std::int64_t numKVHeads;
  const std::int64_t headDim;
  const float scale;
  const std::shared_ptr<nn::Linear> qProj;
  const std::shared_ptr<nn::Linear> kProj;
  const std::shared_ptr<nn::Linear> vProj;
  const std::shared_ptr<nn::Linear> oProj;
  const std::shared_ptr<nn::RMSNorm> qNorm;
  const std::shared_ptr<nn::RMSNorm> kNorm;

private:
  // One decoding position after the cached ones, from the projections to the heads' output
  // [B, 1, nH · headDim], in one pass over the pool: a step spent more time between its products
  // than in its attention.
  nd::Array decodingStep(const std::vector<nd::Array> &qkv,
                         const PositionEmbeddings &positionEmbeddings, nn::KVCache &cache) const;
};

// down_proj(silu(gate_proj(x)) × up_proj(x)), all three without bias.
class GatedMLP : public nn::Module {
public:
  GatedMLP(std::int64_t hiddenSize, std::int64_t intermediateSize);

  virtual nd::Array forward(const nd::Array &x) const;

  const std::shared_ptr<nn::Linear> gateProj;
  const std::shared_ptr<nn::Linear> upProj;
  const std::shared_ptr<nn::Linear> downProj;

protected:
  // silu(gate_proj(x)) × up_proj(x): [..., intermediateSize].
  nd::Array gatedActivation(const nd::Array &x) const;
};

// r = x + self_attn(input_layernorm(x)); r + mlp(post_attention_layernorm(r)).
class DecoderLayer : public nn::Module {
public:
  DecoderLayer(std::shared_ptr<DecoderAttention> attention, std::shared_ptr<GatedMLP> feedForward,
               std::int64_t hiddenSize, float rmsNormEps);

  nd::Array forward(const nd::Array &x, const PositionEmbeddings &positionEmbeddings,
                    const AttentionMasking &mask, nn::KVCache *cache) const;

  const std::shared_ptr<DecoderAttention> selfAttn;
  const std::shared_ptr<GatedMLP> mlp;
  const std::shared_ptr<nn::RMSNorm> inputLayernorm;
  const std::shared_ptr<nn::RMSNorm> postAttentionLayernorm;
};

} // namespace qwen3tts
