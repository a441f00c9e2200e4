#pragma once

// The code predictor: a small transformer, held by the talker, that fills codebooks 1 to G − 1
// of one codec frame after the talker has predicted codebook 0. Its keys are those of the
// checkpoint under "talker.code_predictor.".

#include "Array/Array.h"
#include "NN/Embedding.h"
#include "NN/Linear.h"
#include "NN/Module.h"
#include "NN/RMSNorm.h"
#include "Qwen3TTS/Models/DecoderLayer.h"
#include "Qwen3TTS/Models/Qwen3TTSModelConfig.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qwen3tts {

// The ordinary rotary embedding: one position stream, no sections.
class CodePredictorRotaryEmbedding : public nn::Module {
public:
  CodePredictorRotaryEmbedding(std::int64_t dim, std::int64_t maxPositionEmbeddings, float base);

  // (cos, sin) [B, L, dim] in x's dtype for positionIds [B, L]; x serves only for its dtype.
  PositionEmbeddings forward(const nd::Array &x, const nd::Array &positionIds) const;

  const std::int64_t dim;
  const std::int64_t maxPositionEmbeddings; // kept as configured; tables are computed per call
  const float base;

private:
  nd::Array invFreq_;
};

class CodePredictorAttention : public DecoderAttention {
public:
  CodePredictorAttention(const Qwen3TTSCodePredictorConfig &config, std::int64_t layerIdx);
};

// Always of the configuration's width; it reports nothing to the activation profiler.
class CodePredictorMLP : public GatedMLP {
public:
  explicit CodePredictorMLP(const Qwen3TTSCodePredictorConfig &config);
};

class CodePredictorDecoderLayer : public DecoderLayer {
public:
  CodePredictorDecoderLayer(const Qwen3TTSCodePredictorConfig &config, std::int64_t layerIdx);
};

// The body under "model.": the per-codebook input embeddings, the layers and the final norm.
class CodePredictorModel : public nn::Module {
public:
  CodePredictorModel(const Qwen3TTSCodePredictorConfig &config, std::int64_t talkerHiddenSize);

  // inputs [B, L, hidden] to the normalised hidden states [B, L, hidden]. Positions continue
  // from the first cache's offset; two or more new positions are masked causally. Throws
  // std::invalid_argument on a cache list shorter than the layers.
  nd::Array forward(const nd::Array &inputs, KVCacheList *cache = nullptr) const;

  // One new, empty cache per layer, sized for the numCodeGroups positions of one frame.
  KVCacheList makeCache() const;

  const Qwen3TTSCodePredictorConfig config;
  const std::int64_t talkerHiddenSize;
  // Entry j embeds codes of codebook j + 1, at the talker's width.
  const std::shared_ptr<nn::ModuleList<nn::Embedding>> codecEmbedding;
  const std::shared_ptr<nn::ModuleList<CodePredictorDecoderLayer>> layers;
  const std::shared_ptr<nn::RMSNorm> norm;
  const std::shared_ptr<CodePredictorRotaryEmbedding> rotaryEmb;
};

class Qwen3TTSCodePredictor : public nn::Module {
public:
  struct Output {
    nd::Array logits;          // [B, L, vocabSize] of codebook generationStep + 1
    std::int64_t nextStep = 0; // generationStep + 1
  };

  // Picks the code of one codebook from its logits [1, vocabSize] (the last position's): an
  // integer [1, 1] array.
  using CodeSampler = std::function<nd::Array(const nd::Array &logits)>;

  // Validates the configuration first (ConfigurationError); talkerHiddenSize is the width of the
  // inputs.
  Qwen3TTSCodePredictor(const Qwen3TTSCodePredictorConfig &config, std::int64_t talkerHiddenSize);

  // inputs [B, L, talkerHiddenSize], projected to the predictor's width when the widths differ,
  // through the body with `cache` and output head generationStep. Throws std::invalid_argument
  // when generationStep is outside 0 ... numCodeGroups − 2.
  Output forward(const nd::Array &inputs, KVCacheList *cache, std::int64_t generationStep) const;

  // See CodePredictorModel::makeCache.
  KVCacheList makeCache() const;

  // The G − 1 input embeddings; entry j − 1 embeds codes of codebook j.
  const nn::ModuleList<nn::Embedding> &codecEmbedding() const { return *model->codecEmbedding; }

  // Codebooks 1 ... G − 1 of one frame, in order, each as `sample` picks it: from the talker's
  // hidden state at the frame's last position, hidden [1, 1, talkerHiddenSize], and the frame's
  // codebook-0 code firstCode [1, 1], embedded with the talker's codec embedding. Step 0 reads
  // both as two positions; step j reads the code of codebook j through codecEmbedding()[j − 1]
  // and predicts codebook j + 1 with head j. Each frame starts from a fresh cache.
  std::vector<nd::Array> predictFrameCodes(const nd::Array &hidden, const nd::Array &firstCode,
                                           const nn::Embedding &talkerCodecEmbedding,
                                           const CodeSampler &sample) const;

  const Qwen3TTSCodePredictorConfig config;
  const std::int64_t numCodeGroups;
  // Null when the talker's width equals the predictor's (no checkpoint key then).
  const std::shared_ptr<nn::Linear> smallToMtpProjection;
  const std::shared_ptr<CodePredictorModel> model;
  const std::shared_ptr<nn::ModuleList<nn::Linear>> lmHead;

private:
  // The body's hidden states of inputs [B, L, talkerHiddenSize], projected first when needed.
  nd::Array hiddenStates(const nd::Array &inputs, KVCacheList *cache) const;
  void checkStep(std::int64_t generationStep) const;
};

} // namespace qwen3tts
