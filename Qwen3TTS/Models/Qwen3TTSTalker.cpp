/*
 * Runs the talker transformer from input embeddings to hidden states and codebook-0 logits. The
 * model computes one pair of rotary tables and one masking per call and hands both to every
 * decoder layer, together with that layer's own cache; the outer class then applies the codec head
 * to the normalised result. Positions continue from the first cache's offset unless the caller
 * gives them. Feed-forward blocks also report their activations to a process-wide sink held in an
 * atomic pointer. Text ids are embedded separately, through a token map when one is set.
 */
#include "Qwen3TTS/Models/Qwen3TTSTalker.h"

#include "Array/Activations.h"
#include "Array/Ops.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace qwen3tts {
namespace {

std::atomic<TalkerActivationSink *> activationSink{nullptr};

// The values are matched by position, so their order must follow the fields of AttentionSizes.
AttentionSizes attentionSizes(const Qwen3TTSTalkerConfig &config) {
  return {config.hiddenSize, config.numAttentionHeads, config.numKeyValueHeads, config.headDim,
          config.rmsNormEps};
}

// Checked before any member is built from it.
const Qwen3TTSTalkerConfig &validated(const Qwen3TTSTalkerConfig &config) {
  config.validate();
  return config;
}

// Without a rope scaling section, the sections of a default-constructed Qwen3TTSRopeScaling apply.
std::vector<std::int64_t> rotarySections(const Qwen3TTSTalkerConfig &config) {
  return config.ropeScaling ? config.ropeScaling->mropeSection : Qwen3TTSRopeScaling().mropeSection;
}

// bool [count]: true at the indices i with i mod 3 = remainder below limit.
nd::Array sectionMask(std::int64_t count, std::int64_t remainder, std::int64_t limit) {
  // Bytes rather than std::vector<bool>, which packs its bits and has no data() pointer to copy
  // from.
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    mask[static_cast<std::size_t>(i)] = i % 3 == remainder && i < limit;
  }
  return nd::Array::fromBuffer(mask.data(), {count}, nd::DType::bool_);
}

// Picks one of the three position streams: the slice keeps a leading axis of 1, and the squeeze
// drops it, so [3, B, L, n] becomes [B, L, n].
nd::Array stream(const nd::Array &freqs, std::int64_t index) {
  return nd::squeeze(nd::slice(freqs, 0, index, index + 1), 0);
}

// The TalkerMLP constructor does not take a layer index, so it is set here; left at −1, the block
// would never report to the sink.
std::shared_ptr<TalkerMLP> layerMLP(const Qwen3TTSTalkerConfig &config, std::int64_t layerIdx,
                                    std::optional<std::int64_t> intermediateSize) {
  auto mlp = std::make_shared<TalkerMLP>(config, intermediateSize);
  mlp->layerIdx = layerIdx;
  return mlp;
}

} // namespace

// Stores the bare pointer without taking ownership, so the sink must outlive its registration and
// any forward call that has already fetched it. Passing null turns reporting off.
void setTalkerActivationSink(TalkerActivationSink *sink) {
  activationSink.store(sink);
}

TalkerActivationSink *talkerActivationSink() {
  return activationSink.load();
}

TalkerRotaryEmbedding::TalkerRotaryEmbedding(std::int64_t dim, std::int64_t maxPositionEmbeddings,
                                             float base, std::vector<std::int64_t> mropeSection)
    : dim(dim)
    , maxPositionEmbeddings(maxPositionEmbeddings)
    , base(base)
    , mropeSection(std::move(mropeSection))
    , invFreq_(rotaryInverseFrequencies(dim, base)) {
  // The this-> matters: the parameter of the same name has been moved from by now. The check must
  // also precede the reads of entries 1 and 2 below.
  if (this->mropeSection.size() < 3) {
    throw std::invalid_argument("TalkerRotaryEmbedding: mrope_section needs 3 entries, got " +
                                std::to_string(this->mropeSection.size()));
  }
  // Each section counts frequencies, and its indices lie three apart, hence the factor 3. With dim
  // 128 and sections {24, 20, 20} the limit is 60: height takes 1, 4, …, 58 and width 2, 5, …, 59,
  // 20 each, which leaves 24 of the 64 to the temporal stream.
  heightFrequencies_ = sectionMask(dim / 2, 1, 3 * this->mropeSection[1]);
  widthFrequencies_ = sectionMask(dim / 2, 2, 3 * this->mropeSection[2]);
  parameter("_inv_freq", invFreq_);
}

// The two masks select different remainders mod 3 and so never overlap; neither selection
// overwrites the other.
nd::Array TalkerRotaryEmbedding::applyInterleavedMrope(const nd::Array &freqs) const {
  const nd::Array temporalOrHeight =
      nd::where(heightFrequencies_, stream(freqs, 1), stream(freqs, 0));
  return nd::where(widthFrequencies_, stream(freqs, 2), temporalOrHeight);
}

PositionEmbeddings TalkerRotaryEmbedding::forward(const nd::Array &x,
                                                  const nd::Array &positionIds) const {
  nd::Array streams;
  if (positionIds.ndim() == 2) {
    // With three equal streams the section masks make no difference, and the result is an ordinary
    // rotary embedding.
    streams = nd::stack({positionIds, positionIds, positionIds}, 0);
  } else if (positionIds.ndim() == 3 && positionIds.shape(0) == 3) {
    streams = positionIds;
  } else {
    throw std::invalid_argument("TalkerRotaryEmbedding: positions " +
                                nd::formatShape(positionIds.shape()) +
                                " are neither [B, L] nor [3, B, L]");
  }
  const std::int64_t batch = streams.shape(1);
  const std::int64_t length = streams.shape(2);
  // Shaped to broadcast: [3, 1, B, L] times [1, dim/2, 1, 1] gives [3, dim/2, B, L], and the
  // transpose moves the frequencies last.
  const nd::Array positions =
      nd::reshape(nd::astype(streams, nd::DType::float32), {3, 1, batch, length});
  const nd::Array freqs = nd::transpose(
      nd::multiply(positions, nd::reshape(invFreq_, {1, dim / 2, 1, 1})), {0, 2, 3, 1});
  const nd::Array selected = applyInterleavedMrope(freqs);
  // Each angle appears twice, dim/2 positions apart, to fill the full width. Sine and cosine are
  // taken in float32 and only then cast to x's dtype, so a half-precision x does not coarsen the
  // angles.
  const nd::Array emb = nd::concatenate({selected, selected}, -1);
  return {nd::astype(nd::cos(emb), x.dtype()), nd::astype(nd::sin(emb), x.dtype())};
}

TalkerAttention::TalkerAttention(const Qwen3TTSTalkerConfig &config, std::int64_t layerIdx)
    : DecoderAttention(attentionSizes(config), layerIdx) {}

TalkerMLP::TalkerMLP(const Qwen3TTSTalkerConfig &config,
                     std::optional<std::int64_t> intermediateSize)
    : GatedMLP(config.hiddenSize, intermediateSize.value_or(config.intermediateSize)) {}

nd::Array TalkerMLP::forward(const nd::Array &x) const {
  const nd::Array h = gatedActivation(x);
  if (layerIdx >= 0) {
    // Loaded once into a local, so that the null check and both calls use the same sink even if
    // another thread replaces it in between.
    TalkerActivationSink *sink = talkerActivationSink();
    if (sink != nullptr && sink->isEnabled()) {
      sink->record(layerIdx, h);
    }
  }
  return downProj->forward(h);
}

TalkerDecoderLayer::TalkerDecoderLayer(const Qwen3TTSTalkerConfig &config, std::int64_t layerIdx,
                                       std::optional<std::int64_t> intermediateSize)
    : DecoderLayer(std::make_shared<TalkerAttention>(config, layerIdx),
                   layerMLP(config, layerIdx, intermediateSize), config.hiddenSize,
                   config.rmsNormEps) {}

ResizeMLP::ResizeMLP(std::int64_t inputSize, std::int64_t intermediateSize, std::int64_t outputSize,
                     bool bias)
    : fc1(child("linear_fc1", std::make_shared<nn::Linear>(inputSize, intermediateSize, bias)))
    , fc2(child("linear_fc2", std::make_shared<nn::Linear>(intermediateSize, outputSize, bias))) {}

nd::Array ResizeMLP::forward(const nd::Array &x) const {
  return fc2->forward(nd::silu(fc1->forward(x)));
}

// config is declared first, so validation runs before any layer is built. Inside this constructor
// the name config means the parameter, not the member.
Qwen3TTSTalkerModel::Qwen3TTSTalkerModel(const Qwen3TTSTalkerConfig &config)
    : config(validated(config))
    , codecEmbedding(child("codec_embedding",
                           std::make_shared<nn::Embedding>(config.vocabSize, config.hiddenSize)))
    , textEmbedding(child("text_embedding", std::make_shared<nn::Embedding>(config.textVocabSize,
                                                                            config.textHiddenSize)))
    , layers(child("layers", std::make_shared<nn::ModuleList<TalkerDecoderLayer>>()))
    , norm(child("norm", std::make_shared<nn::RMSNorm>(config.hiddenSize, config.rmsNormEps)))
    , rotaryEmb(child("rotary_emb", std::make_shared<TalkerRotaryEmbedding>(
                                        config.headDim, config.maxPositionEmbeddings,
                                        config.ropeTheta, rotarySections(config)))) {
  for (std::int64_t i = 0; i < config.numHiddenLayers; ++i) {
    // Left empty, the width falls back to config.intermediateSize in TalkerMLP. A list of widths
    // must have an entry for every layer, since it is indexed by layer number.
    std::optional<std::int64_t> width;
    if (config.perLayerIntermediateSizes) {
      width = (*config.perLayerIntermediateSizes)[static_cast<std::size_t>(i)];
    }
    layers->append(std::make_shared<TalkerDecoderLayer>(config, i, width));
  }
}

nd::Array Qwen3TTSTalkerModel::forward(const nd::Array &inputs,
                                       const std::optional<nd::Array> &positionIds,
                                       const std::optional<nd::Array> &mask,
                                       KVCacheList *cache) const {
  // Must come before the read of (*cache)[0] and the per-layer indexing below.
  checkCacheList(cache, layers->size(), "Qwen3TTSTalkerModel");
  // Read before the layers run, because they add the new positions to their caches. The first
  // cache speaks for all: with 10 positions cached, one new input gets position 10.
  const std::int64_t offset = cache != nullptr ? (*cache)[0].offset() : 0;
  const std::int64_t length = inputs.shape(1);
  const PositionEmbeddings rotary = rotaryEmb->forward(
      inputs, positionIds ? *positionIds : builtPositions(offset, inputs.shape(0), length));
  const AttentionMasking masking = builtMasking(mask, length);
  nd::Array x = inputs;
  for (std::size_t i = 0; i < layers->size(); ++i) {
    x = (*layers)[i].forward(x, rotary, masking, cache != nullptr ? &(*cache)[i] : nullptr);
  }
  return norm->forward(x);
}

KVCacheList Qwen3TTSTalkerModel::makeCache(std::int64_t positions) const {
  return makeCacheList(layers->size(), positions);
}

// The code predictor is registered as a child only when it is configured; otherwise the pointer
// stays null, and callers must check it before use.
Qwen3TTSTalkerForConditionalGeneration::Qwen3TTSTalkerForConditionalGeneration(
    const Qwen3TTSTalkerConfig &config)
    : config(validated(config))
    , model(child("model", std::make_shared<Qwen3TTSTalkerModel>(config)))
    , textProjection(child("text_projection",
                           std::make_shared<ResizeMLP>(config.textHiddenSize, config.textHiddenSize,
                                                       config.hiddenSize, true)))
    , codecHead(child("codec_head",
                      std::make_shared<nn::Linear>(config.hiddenSize, config.vocabSize, false)))
    , codePredictor(config.codePredictorConfig
                        ? child("code_predictor",
                                std::make_shared<Qwen3TTSCodePredictor>(*config.codePredictorConfig,
                                                                        config.hiddenSize))
                        : nullptr) {}

Qwen3TTSTalkerForConditionalGeneration::Output Qwen3TTSTalkerForConditionalGeneration::forward(
    const nd::Array &inputs, const std::optional<nd::Array> &positionIds,
    const std::optional<nd::Array> &mask, KVCacheList *cache) const {
  nd::Array hiddenStates = model->forward(inputs, positionIds, mask, cache);
  // Braced initialisers are evaluated left to right, so the codec head reads hiddenStates before
  // it is moved into the result. Swapping the two fields would break this.
  return {codecHead->forward(hiddenStates), std::move(hiddenStates)};
}

KVCacheList Qwen3TTSTalkerForConditionalGeneration::makeCache(std::int64_t positions) const {
  return model->makeCache(positions);
}

nn::Embedding &Qwen3TTSTalkerForConditionalGeneration::getInputEmbeddings() const {
  return *model->codecEmbedding;
}

nn::Embedding &Qwen3TTSTalkerForConditionalGeneration::getTextEmbeddings() const {
  return *model->textEmbedding;
}

// With a pruned vocabulary a full text id is not a row number: under a map {0, 0, 1}, id 2 reads
// row 1. Callers that use getTextEmbeddings directly bypass this step and must pass row numbers.
nd::Array Qwen3TTSTalkerForConditionalGeneration::embedText(const nd::Array &ids) const {
  if (model->textTokenMap) {
    return model->textEmbedding->forward(nd::take(*model->textTokenMap, ids, 0));
  }
  return model->textEmbedding->forward(ids);
}

} // namespace qwen3tts
