/*
 * Takes latent frames to the hidden width, through a stack of residual layers, and back to the
 * latent width. Each layer adds two branches to its input, attention first and then a gated
 * feed-forward, each normalised on entry and scaled per channel on exit. Submodules are registered
 * by string key in the constructors, and forward() then only reads them. Nothing is carried
 * between calls and attention has no mask, so an utterance passed in two pieces gives a different
 * result from one passed whole.
 */
#include "Qwen3TTS/Models/DecoderTransformer.h"

#include "Array/Activations.h"
#include "Array/Fast.h"
#include "Array/Ops.h"

#include <cmath>

namespace qwen3tts {

LayerScale::LayerScale(std::int64_t dimensions, float initialScale)
    : scale_(nd::full({dimensions}, nd::Array(initialScale))) {
  parameter("scale", scale_);
}

// Broadcasts over the trailing axis: each channel has its own factor, shared by all batches and
// frames, so the last axis of x must match the constructor's dimensions.
nd::Array LayerScale::forward(const nd::Array &x) const {
  return nd::multiply(x, scale_);
}

DecoderMLP::DecoderMLP(std::int64_t hiddenSize, std::int64_t intermediateSize)
    : gateProj(
          child("gate_proj", std::make_shared<nn::Linear>(hiddenSize, intermediateSize, false)))
    , upProj(child("up_proj", std::make_shared<nn::Linear>(hiddenSize, intermediateSize, false)))
    , downProj(
          child("down_proj", std::make_shared<nn::Linear>(intermediateSize, hiddenSize, false))) {}

nd::Array DecoderMLP::forward(const nd::Array &x) const {
  return downProj->forward(nd::siluMultiply(gateProj->forward(x), upProj->forward(x)));
}

// The projection widths read numHeads, numKVHeads and headDim, which works because the header
// declares those members first. The heads need not add up to hiddenSize, since oProj maps back to
// it. A headDim of 64 gives a scale of 0.125.
DecoderTransformerAttention::DecoderTransformerAttention(
    const Qwen3TTSTokenizerDecoderConfig &config)
    : numHeads(config.numAttentionHeads)
    , numKVHeads(config.numKeyValueHeads)
    , headDim(config.headDim)
    , scale(std::pow(static_cast<float>(config.headDim), -0.5f))
    , qProj(child("q_proj",
                  std::make_shared<nn::Linear>(config.hiddenSize, numHeads * headDim, false)))
    , kProj(child("k_proj",
                  std::make_shared<nn::Linear>(config.hiddenSize, numKVHeads * headDim, false)))
    , vProj(child("v_proj",
                  std::make_shared<nn::Linear>(config.hiddenSize, numKVHeads * headDim, false)))
    , oProj(child("o_proj",
                  std::make_shared<nn::Linear>(numHeads * headDim, config.hiddenSize, false))) {}

nd::Array DecoderTransformerAttention::forward(const nd::Array &x) const {
  const std::int64_t batch = x.shape(0);
  const std::int64_t steps = x.shape(1);
  // Splits a projection into heads: [B, T, count · headDim] becomes [B, count, T, headDim], so
  // attention runs over frames within a head.
  const auto heads = [&](const nn::Linear &projection, std::int64_t count) {
    return nd::transpose(nd::reshape(projection.forward(x), {batch, steps, count, headDim}),
                         {0, 2, 1, 3});
  };
  const nd::Array o = nd::scaledDotProductAttention(
      heads(*qProj, numHeads), heads(*kProj, numKVHeads), heads(*vProj, numKVHeads), scale);
  // The transpose must come before the reshape; flattening [B, heads, T, headDim] directly would
  // mix values of different frames.
  return oProj->forward(
      nd::reshape(nd::transpose(o, {0, 2, 1, 3}), {batch, steps, numHeads * headDim}));
}

DecoderTransformerLayer::DecoderTransformerLayer(const Qwen3TTSTokenizerDecoderConfig &config)
    : selfAttn(child("self_attn", std::make_shared<DecoderTransformerAttention>(config)))
    , mlp(child("mlp", std::make_shared<DecoderMLP>(config.hiddenSize, config.intermediateSize)))
    , inputLayernorm(child("input_layernorm",
                           std::make_shared<nn::RMSNorm>(config.hiddenSize, config.rmsNormEps)))
    , postAttentionLayernorm(
          child("post_attention_layernorm",
                std::make_shared<nn::RMSNorm>(config.hiddenSize, config.rmsNormEps)))
    , selfAttnLayerScale(
          child("self_attn_layer_scale",
                std::make_shared<LayerScale>(config.hiddenSize, config.layerScaleInitialScale)))
    , mlpLayerScale(
          child("mlp_layer_scale",
                std::make_shared<LayerScale>(config.hiddenSize, config.layerScaleInitialScale))) {}

nd::Array DecoderTransformerLayer::forward(const nd::Array &x) const {
  const nd::Array h =
      nd::add(x, selfAttnLayerScale->forward(selfAttn->forward(inputLayernorm->forward(x))));
  // The second branch reads h, not x, so the feed-forward sees what attention added.
  return nd::add(h, mlpLayerScale->forward(mlp->forward(postAttentionLayernorm->forward(h))));
}

DecoderTransformer::DecoderTransformer(const Qwen3TTSTokenizerDecoderConfig &config)
    : hiddenSize(config.hiddenSize)
    , latentDim(config.latentDim)
    , inputProj(child("input_proj", std::make_shared<nn::Linear>(latentDim, hiddenSize)))
    , outputProj(child("output_proj", std::make_shared<nn::Linear>(hiddenSize, latentDim)))
    , layers(child("layers", std::make_shared<nn::ModuleList<DecoderTransformerLayer>>()))
    , norm(child("norm", std::make_shared<nn::RMSNorm>(hiddenSize, config.rmsNormEps))) {
  // Layers run in the order they are appended.
  for (std::int64_t i = 0; i < config.numHiddenLayers; ++i) {
    layers->append(std::make_shared<DecoderTransformerLayer>(config));
  }
}

nd::Array DecoderTransformer::forward(const nd::Array &x) const {
  nd::Array h = inputProj->forward(x);
  for (const auto &layer : *layers) {
    h = layer->forward(h);
  }
  // The layers normalise only their branch inputs, so the running sum is normalised here before
  // the projection.
  return outputProj->forward(norm->forward(h));
}

} // namespace qwen3tts
