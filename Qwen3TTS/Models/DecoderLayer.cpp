/*
 * Computes a pre-normalised transformer layer: attention with rotary positions, then a gated
 * feed-forward block, each added back to its input. The free functions prepare what a model hands
 * to its layers: frequencies, position numbers, the masking and one cache per layer. Attention has
 * two routes, a general one for any length and a short one for a single new position after cached
 * ones. The cache is the only state that changes during a forward pass, so calls sharing one must
 * run in position order.
 */
#include "Qwen3TTS/Models/DecoderLayer.h"

#include "Array/Fast.h"
#include "Array/Ops.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace qwen3tts {

std::pair<nd::Array, nd::Array> applyRotaryPosEmb(const nd::Array &q, const nd::Array &k,
                                                  const nd::Array &cos, const nd::Array &sin) {
  // One fused pass per tensor.
  const nd::Array c = nd::expandDims(cos, 1);
  // The new axis turns [B, L, D] into [B, 1, L, D], which lines up with the head axis of q and k,
  // so one table serves any number of heads.
  const nd::Array s = nd::expandDims(sin, 1);
  return {nd::rope(q, c, s), nd::rope(k, c, s)};
}

nd::Array rotaryInverseFrequencies(std::int64_t dim, float base) {
  // For dim 8 and base 10000 the exponents are 0, 0.25, 0.5 and 0.75, giving the frequencies 1,
  // 0.1, 0.01 and 0.001.
  const nd::Array exponents =
      nd::divide(nd::arange(0, dim, 2, nd::DType::float32), nd::Array(static_cast<float>(dim)));
  return nd::divide(nd::Array(1.0f), nd::power(nd::Array(base), exponents));
}

// A caller's mask switches the causal flag off, so that mask has to hide later positions itself if
// they are to be hidden.
AttentionMasking builtMasking(const std::optional<nd::Array> &mask, std::int64_t length) {
  if (mask) {
    return {mask, false};
  }
  return {std::nullopt, length >= 2};
}

KVCacheList makeCacheList(std::size_t layers, std::int64_t capacity) {
  KVCacheList caches;
  caches.reserve(layers);
  for (std::size_t i = 0; i < layers; ++i) {
    caches.emplace_back(capacity);
  }
  return caches;
}

// A list longer than needed is accepted, and a null one means running without caches.
void checkCacheList(const KVCacheList *cache, std::size_t layers, const char *owner) {
  if (cache != nullptr && cache->size() < layers) {
    throw std::invalid_argument(std::string(owner) + ": the cache list holds " +
                                std::to_string(cache->size()) + " caches for " +
                                std::to_string(layers) + " layers");
  }
}

nd::Array builtPositions(std::int64_t offset, std::int64_t batch, std::int64_t length) {
  // The last position is offset + length - 1, so the sum itself may reach 2^31: offset 2147483647
  // with length 1 still passes, with length 2 it throws.
  if (offset + length > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
    throw std::invalid_argument("positions beyond " +
                                std::to_string(std::numeric_limits<std::int32_t>::max()) +
                                " do not fit 32 bits");
  }
  const nd::Array row = nd::expandDims(nd::arange(offset, offset + length, 1, nd::DType::int32), 0);
  return nd::broadcastTo(row, {batch, length});
}

// The scale is 1 / sqrt(headDim), 0.125 for a headDim of 64. The child names are part of the
// tensor names in the checkpoint ("self_attn.q_proj.weight"), so renaming one breaks the match
// with the weights. Keys and values are numKVHeads wide, which may be narrower than the queries.
DecoderAttention::DecoderAttention(const AttentionSizes &sizes, std::int64_t layerIdx)
    : layerIdx(layerIdx)
    , numHeads(sizes.numHeads)
    , numKVHeads(sizes.numKVHeads)
    , headDim(sizes.headDim)
    , scale(std::pow(static_cast<float>(sizes.headDim), -0.5f))
    , qProj(child("q_proj", std::make_shared<nn::Linear>(sizes.hiddenSize,
                                                         sizes.numHeads * sizes.headDim, false)))
    , kProj(child("k_proj", std::make_shared<nn::Linear>(sizes.hiddenSize,
                                                         sizes.numKVHeads * sizes.headDim, false)))
    , vProj(child("v_proj", std::make_shared<nn::Linear>(sizes.hiddenSize,
                                                         sizes.numKVHeads * sizes.headDim, false)))
    , oProj(child("o_proj", std::make_shared<nn::Linear>(sizes.numHeads * sizes.headDim,
                                                         sizes.hiddenSize, false)))
    , qNorm(child("q_norm", std::make_shared<nn::RMSNorm>(sizes.headDim, sizes.rmsNormEps)))
    , kNorm(child("k_norm", std::make_shared<nn::RMSNorm>(sizes.headDim, sizes.rmsNormEps))) {}

nd::Array DecoderAttention::forward(const nd::Array &x,
                                    const PositionEmbeddings &positionEmbeddings,
                                    const AttentionMasking &mask, nn::KVCache *cache) const {
  const std::int64_t batch = x.shape(0);
  const std::int64_t length = x.shape(1);
  // Swaps the position and head axes. The permutation is its own inverse, so it also restores the
  // order at the end.
  const std::vector<int> headsFirst = {0, 2, 1, 3};
  // One pass for the three projections: a decoding step is too short to pay for three.
  const std::vector<nd::Array> qkv =
      nn::Linear::forwardEach({qProj.get(), kProj.get(), vProj.get()}, x);
  // The short route needs earlier positions in the cache, exactly one new position and no additive
  // mask, which it has no way to apply. The causal flag can be ignored: a single newest position
  // has nothing after it to hide.
  if (cache != nullptr && cache->offset() > 0 && length == 1 && !mask.additive) {
    return oProj->forward(decodingStep(qkv, positionEmbeddings, *cache));
  }
  // Heads are split before normalising because the norm's weight spans one head (headDim), not the
  // whole projection.
  const nd::Array q = nd::transpose(
      qNorm->forward(nd::reshape(qkv[0], {batch, length, numHeads, headDim})), headsFirst);
  const nd::Array k = nd::transpose(
      kNorm->forward(nd::reshape(qkv[1], {batch, length, numKVHeads, headDim})), headsFirst);
  const nd::Array v =
      nd::transpose(nd::reshape(qkv[2], {batch, length, numKVHeads, headDim}), headsFirst);
  // Rotation comes before caching, so cached keys already carry their own positions and must not
  // be rotated again on later calls.
  const auto [queries, rotatedKeys] =
      applyRotaryPosEmb(q, k, positionEmbeddings.first, positionEmbeddings.second);
  // With a cache, attend over every cached position; keys stay at nKV heads.
  const auto [keys, values] =
      cache != nullptr ? cache->append(rotatedKeys, v) : std::pair(rotatedKeys, v);
  // An additive mask takes precedence over the causal flag.
  const nd::Array out =
      mask.additive ? nd::scaledDotProductAttention(queries, keys, values, scale, *mask.additive)
                    : nd::scaledDotProductAttention(queries, keys, values, scale,
                                                    mask.causal ? nd::AttentionMask::causal
                                                                : nd::AttentionMask::none);
  // The transpose has to precede the reshape; joining the last two axes directly would mix
  // positions with heads.
  return oProj->forward(
      nd::reshape(nd::transpose(out, headsFirst), {batch, length, numHeads * headDim}));
}

nd::Array DecoderAttention::decodingStep(const std::vector<nd::Array> &qkv,
                                         const PositionEmbeddings &positionEmbeddings,
                                         nn::KVCache &cache) const {
  const std::int64_t batch = qkv[0].shape(0);
  const auto heads = [&](const nd::Array &projection, std::int64_t count) {
    return nd::transpose(nd::reshape(projection, {batch, 1, count, headDim}), {0, 2, 1, 3});
  };
  // Gives the cache the new keys and values in its own layout, [B, nKV, 1, headDim], and gets back
  // the arrays the attention works on.
  auto [keyCache, valueCache] = cache.reserve(heads(qkv[1], numKVHeads), heads(qkv[2], numKVHeads));
  // Takes the raw projections together with the norm weights and rotary tables, as nothing has
  // been normalised or rotated on this route. One eps serves both norms because the constructor
  // builds them with the same value.
  const nd::AttentionStep step{qkv[0],
                               qkv[1],
                               qkv[2],
                               qNorm->weight(),
                               kNorm->weight(),
                               qNorm->eps(),
                               positionEmbeddings.first,
                               positionEmbeddings.second,
                               scale};
  const nd::Array out = nd::cachedAttention(step, keyCache, valueCache, cache.offset());
  // Only now is the position counted. The call above needs the offset from before this step;
  // advancing earlier would shift it by one.
  cache.advance(1);
  return nd::reshape(out, {batch, 1, numHeads * headDim});
}

GatedMLP::GatedMLP(std::int64_t hiddenSize, std::int64_t intermediateSize)
    : gateProj(
          child("gate_proj", std::make_shared<nn::Linear>(hiddenSize, intermediateSize, false)))
    , upProj(child("up_proj", std::make_shared<nn::Linear>(hiddenSize, intermediateSize, false)))
    , downProj(
          child("down_proj", std::make_shared<nn::Linear>(intermediateSize, hiddenSize, false))) {}

// Kept apart from the gated product so that a derived class can override this method and still
// reuse gatedActivation().
nd::Array GatedMLP::forward(const nd::Array &x) const {
  return downProj->forward(gatedActivation(x));
}

// Both projections read the same x and have equal output widths, as the elementwise product
// requires.
nd::Array GatedMLP::gatedActivation(const nd::Array &x) const {
  return nn::Linear::forwardGated(*gateProj, *upProj, x);
}

// Attention and feed-forward come from the caller, so a class derived from either can be used; the
// two norms are built here.
DecoderLayer::DecoderLayer(std::shared_ptr<DecoderAttention> attention,
                           std::shared_ptr<GatedMLP> feedForward, std::int64_t hiddenSize,
                           float rmsNormEps)
    : selfAttn(child("self_attn", std::move(attention)))
    , mlp(child("mlp", std::move(feedForward)))
    , inputLayernorm(
          child("input_layernorm", std::make_shared<nn::RMSNorm>(hiddenSize, rmsNormEps)))
    , postAttentionLayernorm(child("post_attention_layernorm",
                                   std::make_shared<nn::RMSNorm>(hiddenSize, rmsNormEps))) {}

nd::Array DecoderLayer::forward(const nd::Array &x, const PositionEmbeddings &positionEmbeddings,
                                const AttentionMasking &mask, nn::KVCache *cache) const {
  // Only the branch input is normalised; x itself is added unchanged. Both branches must therefore
  // return the shape of x, and only the attention touches the cache.
  const nd::Array r =
      nd::add(x, selfAttn->forward(inputLayernorm->forward(x), positionEmbeddings, mask, cache));
  return nd::add(r, mlp->forward(postAttentionLayernorm->forward(r)));
}

} // namespace qwen3tts
