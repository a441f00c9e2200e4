#pragma once

// The talker: the main autoregressive transformer. It reads the prompt's input embeddings and
// then one embedding per generated codec frame, and gives for every position its hidden state
// and the logits of codebook 0. Its keys are those of the checkpoint under "talker.".

#include "Array/Array.h"
#include "NN/Embedding.h"
#include "NN/Linear.h"
#include "NN/Module.h"
#include "NN/RMSNorm.h"
#include "Qwen3TTS/Models/DecoderLayer.h"
#include "Qwen3TTS/Models/Qwen3TTSCodePredictor.h"
#include "Qwen3TTS/Models/Qwen3TTSModelConfig.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qwen3tts {

// Receives the gated activation of every talker feed-forward call: the activation profiler.
class TalkerActivationSink {
public:
  virtual bool isEnabled() const = 0;
  // activation [B, L, intermediateSize] of decoder layer layerIdx, before down_proj.
  virtual void record(std::int64_t layerIdx, const nd::Array &activation) = 0;

protected:
  ~TalkerActivationSink() = default;
};

// The sink every talker feed-forward block reports to while it is enabled; none at the start.
// Set and read atomically; the sink itself is called on the generating thread.
void setTalkerActivationSink(TalkerActivationSink *sink);
TalkerActivationSink *talkerActivationSink();

// The multimodal rotary embedding with interleaved sections: frequency i turns with the height
// stream when i mod 3 = 1 and i < 3·mropeSection[1], with the width stream when i mod 3 = 2 and
// i < 3·mropeSection[2], and with the temporal stream otherwise.
class TalkerRotaryEmbedding : public nn::Module {
public:
  // mropeSection holds at least three entries.
  TalkerRotaryEmbedding(std::int64_t dim, std::int64_t maxPositionEmbeddings, float base,
                        std::vector<std::int64_t> mropeSection);

  // freqs [3, B, L, dim/2] (temporal, height, width) to [B, L, dim/2].
  nd::Array applyInterleavedMrope(const nd::Array &freqs) const;

  // (cos, sin) [B, L, dim] in x's dtype for positionIds [B, L] (one position for all three
  // streams) or [3, B, L]; x serves only for its dtype.
  PositionEmbeddings forward(const nd::Array &x, const nd::Array &positionIds) const;

  const std::int64_t dim;
  const std::int64_t maxPositionEmbeddings; // kept as configured; tables are computed per call
  const float base;
  const std::vector<std::int64_t> mropeSection;

private:
  nd::Array invFreq_;
  nd::Array heightFrequencies_; // bool [dim/2]
  nd::Array widthFrequencies_;  // bool [dim/2]
};

class TalkerAttention : public DecoderAttention {
public:
  TalkerAttention(const Qwen3TTSTalkerConfig &config, std::int64_t layerIdx);
};

// The talker's feed-forward block; it reports its gated activation to the activation sink.
class TalkerMLP : public GatedMLP {
public:
  // Width intermediateSize, or the configuration's intermediateSize when none is given.
  TalkerMLP(const Qwen3TTSTalkerConfig &config, std::optional<std::int64_t> intermediateSize);

  nd::Array forward(const nd::Array &x) const override;

  // The decoder layer it belongs to; −1 (reporting nothing) until the layer sets it.
  std::int64_t layerIdx = -1;
};

class TalkerDecoderLayer : public DecoderLayer {
public:
  TalkerDecoderLayer(const Qwen3TTSTalkerConfig &config, std::int64_t layerIdx,
                     std::optional<std::int64_t> intermediateSize);
};

// linear_fc2(silu(linear_fc1(x))): brings text embeddings to the talker's width.
class ResizeMLP : public nn::Module {
public:
  ResizeMLP(std::int64_t inputSize, std::int64_t intermediateSize, std::int64_t outputSize,
            bool bias);

  nd::Array forward(const nd::Array &x) const;

  const std::shared_ptr<nn::Linear> fc1;
  const std::shared_ptr<nn::Linear> fc2;
};

// The body: embeddings, decoder layers and the final normalisation, under "model.".
class Qwen3TTSTalkerModel : public nn::Module {
public:
  // Validates the configuration first (ConfigurationError).
  explicit Qwen3TTSTalkerModel(const Qwen3TTSTalkerConfig &config);

  // inputs [B, L, hidden] to the normalised hidden states [B, L, hidden]. Without positionIds,
  // positions continue from the first cache's offset; without a mask, two or more new positions
  // are masked causally and a single one sees everything cached. A given cache list holds at
  // least one cache per layer and gains the new positions. Throws std::invalid_argument on a
  // short cache list, positionIds of another rank than [B, L] or [3, B, L], or positions that do
  // not fit 32 bits.
  nd::Array forward(const nd::Array &inputs, const std::optional<nd::Array> &positionIds = {},
                    const std::optional<nd::Array> &mask = {}, KVCacheList *cache = nullptr) const;

  // One new, empty cache per layer, each sized for `positions` (the prompt and the whole token
  // budget of a generation) so that decoding never regrows it; 0 lets it grow as needed.
  KVCacheList makeCache(std::int64_t positions = 0) const;

  const Qwen3TTSTalkerConfig config;
  const std::shared_ptr<nn::Embedding> codecEmbedding;
  const std::shared_ptr<nn::Embedding> textEmbedding;
  const std::shared_ptr<nn::ModuleList<TalkerDecoderLayer>> layers;
  const std::shared_ptr<nn::RMSNorm> norm;
  const std::shared_ptr<TalkerRotaryEmbedding> rotaryEmb;
  // The pruned vocabulary's map from full text ids to rows of the text embedding (1-D, integer);
  // model assembly sets it when the checkpoint holds one. Not a parameter.
  std::optional<nd::Array> textTokenMap;
};

class Qwen3TTSTalkerForConditionalGeneration : public nn::Module {
public:
  struct Output {
    nd::Array logits;       // [B, L, vocabSize]
    nd::Array hiddenStates; // [B, L, hidden], after the final normalisation
  };

  // Validates the configuration first (ConfigurationError). Builds the code predictor only when
  // the configuration has one.
  explicit Qwen3TTSTalkerForConditionalGeneration(const Qwen3TTSTalkerConfig &config);

  // The body's forward (see Qwen3TTSTalkerModel) and the codec head on its hidden states.
  Output forward(const nd::Array &inputs, const std::optional<nd::Array> &positionIds = {},
                 const std::optional<nd::Array> &mask = {}, KVCacheList *cache = nullptr) const;

  // See Qwen3TTSTalkerModel::makeCache.
  KVCacheList makeCache(std::int64_t positions = 0) const;

  // The codec embedding (`model.codec_embedding`) and the text embedding (`model.text_embedding`).
  nn::Embedding &getInputEmbeddings() const;
  nn::Embedding &getTextEmbeddings() const;

  // Text embeddings [..., textHiddenSize] of integer ids of any shape, through the token map
  // when there is one; the text projection is not applied. Throws on an id out of range.
  nd::Array embedText(const nd::Array &ids) const;

  const Qwen3TTSTalkerConfig config;
  const std::shared_ptr<Qwen3TTSTalkerModel> model;
  const std::shared_ptr<ResizeMLP> textProjection;
  const std::shared_ptr<nn::Linear> codecHead;
  // Null when the configuration has no code predictor section.
  const std::shared_ptr<Qwen3TTSCodePredictor> codePredictor;
};

} // namespace qwen3tts
