/*
 * Carries encoder frames through causal attention layers whose only memory between calls is the
 * caller's set of key/value caches. The caller takes the set from makeCache() and passes it to
 * forward(); each layer reads its cache's offset to position the new frames, then appends their
 * keys and values. Consecutive pieces of one clip therefore share a set, while a new clip needs a
 * fresh one.
 */
#include "Qwen3TTS/Models/EncoderTransformer.h"

#include "Array/Activations.h"
#include "Array/Fast.h"
#include "Array/Ops.h"

#include <cmath>

namespace qwen3tts {

EncoderTransformerConfig
EncoderTransformerConfig::from(const Qwen3TTSTokenizerEncoderConfig &config) {
  // kvRepeat is an integer quotient that EncoderAttention divides by again to recover the
  // key/value head count: 8 heads with 2 key/value heads give 4, and 8 / 4 gives 2. This holds
  // only if the counts divide evenly. The cast drops any fraction of ropeTheta.
  return {.dModel = config.hiddenSize,
          .numHeads = config.numAttentionHeads,
          .numLayers = config.numHiddenLayers,
          .layerScale = config.layerScaleInitialScale,
          .maxPeriod = static_cast<std::int64_t>(config.ropeTheta),
          .kvRepeat = config.numAttentionHeads / config.numKeyValueHeads,
          .dimFeedforward = config.intermediateSize};
}

// The query width is dModel itself, so numHeads must divide dModel for the split into heads to
// fit. With dModel 512, 8 heads and kvRepeat 4, headDim is 64, the scale 0.125, and keys and
// values are 8 / 4 · 64 = 128 wide.
EncoderAttention::EncoderAttention(const EncoderTransformerConfig &config)
    : cfg(config)
    , scale(std::pow(static_cast<float>(config.headDim()), -0.5f))
    , qProj(child("q_proj", std::make_shared<nn::Linear>(config.dModel, config.dModel, false)))
    , kProj(child("k_proj",
                  std::make_shared<nn::Linear>(
                      config.dModel, config.numHeads / config.kvRepeat * config.headDim(), false)))
    , vProj(child("v_proj",
                  std::make_shared<nn::Linear>(
                      config.dModel, config.numHeads / config.kvRepeat * config.headDim(), false)))
    , oProj(child("o_proj", std::make_shared<nn::Linear>(config.dModel, config.dModel, false)))
    , rope(config.headDim(), static_cast<float>(config.maxPeriod), 1.0f) {}

nd::Array EncoderAttention::forward(const nd::Array &x, nn::KVCache &cache) const {
  const std::int64_t batch = x.shape(0);
  const std::int64_t steps = x.shape(1);
  const std::int64_t headDim = cfg.headDim();
  const auto heads = [&](const nn::Linear &projection, std::int64_t count) {
    return nd::transpose(nd::reshape(projection.forward(x), {batch, steps, count, headDim}),
                         {0, 2, 1, 3});
  };
  // Read before append(), which lengthens the cache. Queries and keys need this same offset: with
  // 10 cached frames, 5 new ones take positions 10 to 14.
  const std::int64_t offset = cache.offset();
  const std::int64_t kvHeads = cfg.numHeads / cfg.kvRepeat;
  const nd::Array q = rope.forward(heads(*qProj, cfg.numHeads), offset);
  const nd::Array k = rope.forward(heads(*kProj, kvHeads), offset);
  // Keys are rotated before they are stored, so cached ones already carry their own positions and
  // are not rotated again. Values get no rotation. The returned arrays cover old and new frames,
  // 15 in the example above.
  const auto [keys, values] = cache.append(k, heads(*vProj, kvHeads));
  // Causal over the cached positions too: query i sees keys up to offset + i.
  const nd::Array o =
      nd::scaledDotProductAttention(q, keys, values, scale, nd::AttentionMask::causal);
  return oProj->forward(
      nd::reshape(nd::transpose(o, {0, 2, 1, 3}), {batch, steps, cfg.numHeads * headDim}));
}

EncoderMLP::EncoderMLP(const EncoderTransformerConfig &config)
    : linear1(child("linear1",
                    std::make_shared<nn::Linear>(config.dModel, config.dimFeedforward, false)))
    , linear2(child("linear2",
                    std::make_shared<nn::Linear>(config.dimFeedforward, config.dModel, false))) {}

nd::Array EncoderMLP::forward(const nd::Array &x) const {
  return linear2->forward(nd::geluApprox(linear1->forward(x)));
}

// Both layer scales exist or neither does; when absent, their keys are not registered. The norms
// use a fixed epsilon, not one from the configuration.
EncoderTransformerLayer::EncoderTransformerLayer(const EncoderTransformerConfig &config)
    : selfAttn(child("self_attn", std::make_shared<EncoderAttention>(config)))
    , gating(child("gating", std::make_shared<EncoderMLP>(config)))
    , norm1(child("norm1", std::make_shared<nn::LayerNorm>(config.dModel, 1e-5f)))
    , norm2(child("norm2", std::make_shared<nn::LayerNorm>(config.dModel, 1e-5f)))
    , layerScale1(config.layerScale ? child("layer_scale_1", std::make_shared<LayerScale>(
                                                                 config.dModel, *config.layerScale))
                                    : nullptr)
    , layerScale2(config.layerScale ? child("layer_scale_2", std::make_shared<LayerScale>(
                                                                 config.dModel, *config.layerScale))
                                    : nullptr) {}

nd::Array EncoderTransformerLayer::forward(const nd::Array &x, nn::KVCache &cache) const {
  const nd::Array a = selfAttn->forward(norm1->forward(x), cache);
  // x is added as it came in, before norm1; only the attention branch is normalised and scaled.
  const nd::Array h = nd::add(x, layerScale1 ? layerScale1->forward(a) : a);
  const nd::Array f = gating->forward(norm2->forward(h));
  return nd::add(h, layerScale2 ? layerScale2->forward(f) : f);
}

EncoderTransformer::EncoderTransformer(const EncoderTransformerConfig &config)
    : layers(child("layers", std::make_shared<nn::ModuleList<EncoderTransformerLayer>>())) {
  for (std::int64_t i = 0; i < config.numLayers; ++i) {
    layers->append(std::make_shared<EncoderTransformerLayer>(config));
  }
}

nd::Array EncoderTransformer::forward(const nd::Array &x, EncoderCaches &caches) const {
  nd::Array h = x;
  for (std::size_t i = 0; i < layers->size(); ++i) {
    // at() throws std::out_of_range when there are fewer caches than layers, by which time the
    // earlier layers have already appended to theirs. Surplus caches are ignored.
    h = (*layers)[i].forward(h, caches.at(i));
  }
  // Unlike DecoderTransformer, no norm follows the last layer; the residual sum is returned as it
  // is.
  return h;
}

// Sized from the layers actually built, so the set always satisfies the lookup in forward().
EncoderCaches EncoderTransformer::makeCache() const {
  EncoderCaches caches;
  for (std::size_t i = 0; i < layers->size(); ++i) {
    caches.emplace_back();
  }
  return caches;
}

EncoderProjectedTransformer::EncoderProjectedTransformer(const EncoderTransformerConfig &config)
    : transformer(child("transformer", std::make_shared<EncoderTransformer>(config))) {}

nd::Array EncoderProjectedTransformer::forward(const nd::Array &x, EncoderCaches &caches) const {
  return transformer->forward(x, caches);
}

// Delegates to the inner transformer, so the set matches the layers that forward() runs.
EncoderCaches EncoderProjectedTransformer::makeCache() const {
  return transformer->makeCache();
}

} // namespace qwen3tts
