/*
 * Fills in the codes of one frame that follow its first code, one codebook at a time.
 * predictFrameCodes drives the loop: it feeds the hidden state and first code together, then
 * embeds each sampled code as the next input, with a separate output head per step. hiddenStates
 * projects inputs to the predictor's width when needed and runs CodePredictorModel, whose layers
 * share one set of rotary tables and one mask per call. Positions come from the cache, so the
 * steps of a frame must run in order on the same cache list.
 */
#include "Qwen3TTS/Models/Qwen3TTSCodePredictor.h"

#include "Array/Ops.h"

#include <stdexcept>
#include <string>

namespace qwen3tts {
namespace {

// The fields are filled by position, so this order must follow the declaration of AttentionSizes.
AttentionSizes attentionSizes(const Qwen3TTSCodePredictorConfig &config) {
  return {config.hiddenSize, config.numAttentionHeads, config.numKeyValueHeads, config.headDim,
          config.rmsNormEps};
}

// Checked before any member is built from it.
const Qwen3TTSCodePredictorConfig &validated(const Qwen3TTSCodePredictorConfig &config,
                                             std::int64_t talkerHiddenSize) {
  // Handing back the same reference lets the check sit in a member initialiser. Both the model and
  // the predictor use it, since either can be constructed directly.
  config.validate(talkerHiddenSize);
  return config;
}

} // namespace

CodePredictorRotaryEmbedding::CodePredictorRotaryEmbedding(std::int64_t dim,
                                                           std::int64_t maxPositionEmbeddings,
                                                           float base)
    : dim(dim)
    , maxPositionEmbeddings(maxPositionEmbeddings)
    , base(base)
    , invFreq_(rotaryInverseFrequencies(dim, base)) {
  parameter("_inv_freq", invFreq_);
}

PositionEmbeddings CodePredictorRotaryEmbedding::forward(const nd::Array &x,
                                                         const nd::Array &positionIds) const {
  if (positionIds.ndim() != 2) {
    throw std::invalid_argument("CodePredictorRotaryEmbedding: positions " +
                                nd::formatShape(positionIds.shape()) + " are not [B, L]");
  }
  // [B, L] becomes [B, L, 1], which broadcasts against [1, 1, dim / 2] to give one angle per
  // position and frequency.
  const nd::Array positions = nd::expandDims(nd::astype(positionIds, nd::DType::float32), -1);
  const nd::Array freqs = nd::multiply(positions, nd::reshape(invFreq_, {1, 1, dim / 2}));
  // Repeating the angles fills the full width dim, with entries i and i + dim / 2 sharing an
  // angle.
  const nd::Array emb = nd::concatenate({freqs, freqs}, -1);
  // The angles are computed in float32 and cast only here, so a narrower x dtype does not coarsen
  // the positions themselves.
  return {nd::astype(nd::cos(emb), x.dtype()), nd::astype(nd::sin(emb), x.dtype())};
}

CodePredictorAttention::CodePredictorAttention(const Qwen3TTSCodePredictorConfig &config,
                                               std::int64_t layerIdx)
    : DecoderAttention(attentionSizes(config), layerIdx) {}

CodePredictorMLP::CodePredictorMLP(const Qwen3TTSCodePredictorConfig &config)
    : GatedMLP(config.hiddenSize, config.intermediateSize) {}

CodePredictorDecoderLayer::CodePredictorDecoderLayer(const Qwen3TTSCodePredictorConfig &config,
                                                     std::int64_t layerIdx)
    : DecoderLayer(std::make_shared<CodePredictorAttention>(config, layerIdx),
                   std::make_shared<CodePredictorMLP>(config), config.hiddenSize,
                   config.rmsNormEps) {}

CodePredictorModel::CodePredictorModel(const Qwen3TTSCodePredictorConfig &config,
                                       std::int64_t talkerHiddenSize)
    : config(validated(config, talkerHiddenSize))
    , talkerHiddenSize(talkerHiddenSize)
    , codecEmbedding(child("codec_embedding", std::make_shared<nn::ModuleList<nn::Embedding>>()))
    , layers(child("layers", std::make_shared<nn::ModuleList<CodePredictorDecoderLayer>>()))
    , norm(child("norm", std::make_shared<nn::RMSNorm>(config.hiddenSize, config.rmsNormEps)))
    , rotaryEmb(child("rotary_emb",
                      std::make_shared<CodePredictorRotaryEmbedding>(
                          config.headDim, config.maxPositionEmbeddings, config.ropeTheta))) {
  // With 16 code groups this makes 15 tables, for codebooks 1 to 15. predictFrameCodes reads
  // entries 0 to 13, because the last code it samples is not fed back. Their width is the
  // talker's, as the projection comes after the embedding.
  for (std::int64_t j = 0; j + 1 < config.numCodeGroups; ++j) {
    codecEmbedding->append(std::make_shared<nn::Embedding>(config.vocabSize, talkerHiddenSize));
  }
  for (std::int64_t i = 0; i < config.numHiddenLayers; ++i) {
    layers->append(std::make_shared<CodePredictorDecoderLayer>(config, i));
  }
}

nd::Array CodePredictorModel::forward(const nd::Array &inputs, KVCacheList *cache) const {
  // Must precede the indexing below, which relies on an entry for each layer.
  checkCacheList(cache, layers->size(), "CodePredictorModel");
  // Layer 0 speaks for all layers, since each one sees the same positions. The offset is read
  // before the loop, while the caches still describe the earlier calls: after a first call with
  // two positions, the next one starts at position 2.
  const std::int64_t offset = cache != nullptr ? (*cache)[0].offset() : 0;
  const std::int64_t length = inputs.shape(1);
  const PositionEmbeddings rotary =
      rotaryEmb->forward(inputs, builtPositions(offset, inputs.shape(0), length));
  const AttentionMasking mask = builtMasking(std::nullopt, length);
  nd::Array x = inputs;
  for (std::size_t i = 0; i < layers->size(); ++i) {
    x = (*layers)[i].forward(x, rotary, mask, cache != nullptr ? &(*cache)[i] : nullptr);
  }
  return norm->forward(x);
}

KVCacheList CodePredictorModel::makeCache() const {
  // One frame uses two positions in step 0 and one in each of the numCodeGroups - 2 later steps,
  // so exactly numCodeGroups in total.
  return makeCacheList(layers->size(), config.numCodeGroups);
}

Qwen3TTSCodePredictor::Qwen3TTSCodePredictor(const Qwen3TTSCodePredictorConfig &config,
                                             std::int64_t talkerHiddenSize)
    : config(validated(config, talkerHiddenSize))
    , numCodeGroups(config.numCodeGroups)
    , smallToMtpProjection(
          talkerHiddenSize != config.hiddenSize
              ? child("small_to_mtp_projection",
                      std::make_shared<nn::Linear>(talkerHiddenSize, config.hiddenSize, true))
              : nullptr)
    , model(child("model", std::make_shared<CodePredictorModel>(config, talkerHiddenSize)))
    , lmHead(child("lm_head", std::make_shared<nn::ModuleList<nn::Linear>>())) {
  // Head j scores codebook j + 1, so there is one head fewer than there are code groups.
  for (std::int64_t j = 0; j + 1 < config.numCodeGroups; ++j) {
    lmHead->append(std::make_shared<nn::Linear>(config.hiddenSize, config.vocabSize, false));
  }
}

Qwen3TTSCodePredictor::Output Qwen3TTSCodePredictor::forward(const nd::Array &inputs,
                                                             KVCacheList *cache,
                                                             std::int64_t generationStep) const {
  // Checked before the body runs, so a bad step throws without touching the cache.
  checkStep(generationStep);
  const nd::Array h = hiddenStates(inputs, cache);
  return {(*lmHead)[static_cast<std::size_t>(generationStep)].forward(h), generationStep + 1};
}

KVCacheList Qwen3TTSCodePredictor::makeCache() const {
  return model->makeCache();
}

std::vector<nd::Array>
Qwen3TTSCodePredictor::predictFrameCodes(const nd::Array &hidden, const nd::Array &firstCode,
                                         const nn::Embedding &talkerCodecEmbedding,
                                         const CodeSampler &sample) const {
  // A new cache per frame restarts positions at 0 and keeps earlier frames out of the attention.
  KVCacheList cache = makeCache();
  std::vector<nd::Array> codes;
  // Joined along the time axis, the hidden state takes position 0 and the first code position 1.
  nd::Array inputs = nd::concatenate({hidden, talkerCodecEmbedding.forward(firstCode)}, 1);
  // With 16 code groups the loop runs 15 times and returns 15 codes; with one group it returns
  // none.
  for (std::int64_t step = 0; step + 1 < numCodeGroups; ++step) {
    if (step > 0) {
      // Step 1 embeds the code of codebook 1 with table 0. Earlier codes are not passed again,
      // because the cache already covers them.
      inputs = codecEmbedding()[static_cast<std::size_t>(step - 1)].forward(codes.back());
    }
    // Only the last position is sampled, so only it goes through the head.
    const nd::Array h = hiddenStates(inputs, &cache);
    // Step 0 yields two positions and later steps one. Dropping the time axis leaves [1, hidden],
    // so the sampler receives [1, vocabSize].
    const nd::Array last = nd::squeeze(nd::slice(h, 1, h.shape(1) - 1, h.shape(1)), 1);
    codes.push_back(sample((*lmHead)[static_cast<std::size_t>(step)].forward(last)));
  }
  return codes;
}

nd::Array Qwen3TTSCodePredictor::hiddenStates(const nd::Array &inputs, KVCacheList *cache) const {
  // The pointer is null when the widths match, and the inputs then go to the body unchanged.
  return model->forward(smallToMtpProjection ? smallToMtpProjection->forward(inputs) : inputs,
                        cache);
}

void Qwen3TTSCodePredictor::checkStep(std::int64_t generationStep) const {
  // The upper bound is the index of the last head: 14 for 16 code groups. A negative step has to
  // be caught before the cast to size_t, which would wrap it to a huge index.
  if (generationStep < 0 || generationStep > numCodeGroups - 2) {
    throw std::invalid_argument("Qwen3TTSCodePredictor: generation step " +
                                std::to_string(generationStep) + " outside 0..." +
                                std::to_string(numCodeGroups - 2));
  }
}

} // namespace qwen3tts
