/*
 * Makes small talker checkpoints filled with reproducible random values. talkerWeights walks
 * through a config and has a WeightWriter add one tensor per key, with shapes derived from the
 * config's sizes; the code predictor's tensors go into the same map under their own prefix. Each
 * tensor's values come from randomTensor, which starts a fresh generator from the seed and the
 * tensor's name. The order in which tensors are added therefore does not affect their values, and
 * adding a layer leaves the others as they were.
 */
#include "tools/TestModels/TestCheckpoint.h"

#include "Array/Ops.h"

#include <cmath>
#include <vector>

namespace talvoro::testmodels {
namespace {

using qwen3tts::Qwen3TTSCodePredictorConfig;
using qwen3tts::Qwen3TTSTalkerConfig;

// splitmix64: small, fast and the same everywhere (the standard distributions are not).
std::uint64_t nextRandom(std::uint64_t &state) {
  // Advances the caller's state, so successive calls give successive values. The unsigned
  // arithmetic wraps around by definition, which the mixing below relies on.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t fnv1a(const std::string &text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // The cast keeps bytes above 127 from being sign-extended where char is signed, which would
    // give another hash there than on platforms where it is unsigned.
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  return hash;
}

// Adds the tensors of one checkpoint, each under prefix + its key.
class WeightWriter {
public:
  // Holds a reference to the map, which must outlive the writer.
  WeightWriter(nd::ArrayMap &weights, std::uint64_t seed, std::string prefix, nd::DType dtype)
      : weights_(weights)
      , seed_(seed)
      , prefix_(std::move(prefix))
      , dtype_(dtype) {}

  void linear(const std::string &key, std::int64_t in, std::int64_t out, bool bias = false) {
    // Weights are stored as {out, in}. The spread shrinks with the square root of the inputs so
    // that the size of a sum over them stays about the same for any width: 16 inputs give values
    // within ±0.25.
    add(key + ".weight", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
    if (bias) {
      add(key + ".bias", {out}, 0.1f);
    }
  }
  void embedding(const std::string &key, std::int64_t count, std::int64_t dims) {
    add(key + ".weight", {count, dims}, 1.0f);
  }
  void rmsNorm(const std::string &key, std::int64_t dims) {
    // Scales lie around 1, between 0.9 and 1.1, so a norm with random weights still passes its
    // input on at nearly its size.
    add(key + ".weight", {dims}, 0.1f, 1.0f);
  }

  // One decoder layer of the talker or the code predictor: both have the same keys.
  void decoderLayer(const std::string &key, std::int64_t hidden, std::int64_t heads,
                    std::int64_t kvHeads, std::int64_t headDim, std::int64_t intermediate) {
    // Queries have heads · headDim outputs, keys and values kvHeads · headDim. With the small
    // talker's sizes (hidden 32, 4 heads, 2 key-value heads, headDim 8) that is a 32 × 32 query
    // weight and 16 × 32 key and value weights. The query and key norms work on a single head, so
    // they have headDim entries.
    linear(key + ".self_attn.q_proj", hidden, heads * headDim);
    linear(key + ".self_attn.k_proj", hidden, kvHeads * headDim);
    linear(key + ".self_attn.v_proj", hidden, kvHeads * headDim);
    linear(key + ".self_attn.o_proj", heads * headDim, hidden);
    rmsNorm(key + ".self_attn.q_norm", headDim);
    rmsNorm(key + ".self_attn.k_norm", headDim);
    linear(key + ".mlp.gate_proj", hidden, intermediate);
    linear(key + ".mlp.up_proj", hidden, intermediate);
    linear(key + ".mlp.down_proj", intermediate, hidden);
    rmsNorm(key + ".input_layernorm", hidden);
    rmsNorm(key + ".post_attention_layernorm", hidden);
  }

private:
  void add(const std::string &key, const nd::Shape &shape, float spread, float centre = 0.0f) {
    const std::string name = prefix_ + key;
    // Drawn under the full name, prefix included, so the predictor's "model.norm.weight" differs
    // from the talker's. The draw is in float32 and converted afterwards: another dtype gives the
    // same values, rounded to its precision.
    nd::Array value = randomTensor(shape, seed_, name, spread, centre);
    weights_[name] = dtype_ == nd::DType::float32 ? value : nd::astype(value, dtype_);
  }

  nd::ArrayMap &weights_;
  std::uint64_t seed_;
  std::string prefix_;
  nd::DType dtype_;
};

void addCodePredictor(nd::ArrayMap &weights, const Qwen3TTSCodePredictorConfig &config,
                      std::int64_t talkerHidden, std::uint64_t seed, nd::DType dtype) {
  WeightWriter write(weights, seed, "code_predictor.", dtype);
  // With equal widths no projection is written, and its keys are absent from the map.
  if (talkerHidden != config.hiddenSize) {
    write.linear("small_to_mtp_projection", talkerHidden, config.hiddenSize, true);
  }
  // One embedding and one head for every code group but one: 4 groups give the indices 0 to 2. The
  // embeddings have the talker's width, not the predictor's, as they lie before the projection.
  for (std::int64_t j = 0; j + 1 < config.numCodeGroups; ++j) {
    write.embedding("model.codec_embedding." + std::to_string(j), config.vocabSize, talkerHidden);
    write.linear("lm_head." + std::to_string(j), config.hiddenSize, config.vocabSize);
  }
  for (std::int64_t i = 0; i < config.numHiddenLayers; ++i) {
    write.decoderLayer("model.layers." + std::to_string(i), config.hiddenSize,
                       config.numAttentionHeads, config.numKeyValueHeads, config.headDim,
                       config.intermediateSize);
  }
  write.rmsNorm("model.norm", config.hiddenSize);
}

} // namespace

nd::Array randomTensor(const nd::Shape &shape, std::uint64_t seed, const std::string &name,
                       float spread, float centre) {
  // The shape does not enter the state. Two tensors of the same name and seed but different
  // lengths share their leading values, and renaming a tensor changes all of its values.
  std::uint64_t state = seed ^ fnv1a(name);
  std::vector<float> values(static_cast<std::size_t>(nd::elementCount(shape)));
  for (float &value : values) {
    // The top 24 bits give a uniform float in [0, 1) exactly.
    const float unit = static_cast<float>(nextRandom(state) >> 40) * 0x1.0p-24f;
    // Maps [0, 1) to a range of spread around the centre: a unit of 0.75 with spread 0.1 and
    // centre 1 gives 1.05.
    value = centre + spread * (2.0f * unit - 1.0f);
  }
  return nd::array(values, shape);
}

// Sizes small enough for quick tests; fields not set here keep the config's defaults. The text
// width of 24 differs from the hidden width of 32, so the text projection's second layer is not
// square.
Qwen3TTSTalkerConfig smallTalkerConfig() {
  Qwen3TTSTalkerConfig config;
  config.vocabSize = 40;
  config.textVocabSize = 50;
  config.hiddenSize = 32;
  config.textHiddenSize = 24;
  config.intermediateSize = 48;
  config.numHiddenLayers = 2;
  config.numAttentionHeads = 4;
  config.numKeyValueHeads = 2;
  config.headDim = 8;
  config.numCodeGroups = 4;
  Qwen3TTSCodePredictorConfig predictor;
  predictor.vocabSize = 24;
  predictor.hiddenSize = 16;
  predictor.intermediateSize = 40;
  predictor.numHiddenLayers = 2;
  // Four heads of 8 make 32 attention channels on a hidden width of 16: the head size is set on
  // its own and not derived from the width.
  predictor.numAttentionHeads = 4;
  predictor.numKeyValueHeads = 2;
  predictor.headDim = 8;
  predictor.numCodeGroups = 4;
  config.codePredictorConfig = predictor;
  return config;
}

nd::ArrayMap talkerWeights(const Qwen3TTSTalkerConfig &config, std::uint64_t seed,
                           nd::DType dtype) {
  nd::ArrayMap weights;
  WeightWriter write(weights, seed, "", dtype);
  write.embedding("model.codec_embedding", config.vocabSize, config.hiddenSize);
  write.embedding("model.text_embedding", config.textVocabSize, config.textHiddenSize);
  for (std::int64_t i = 0; i < config.numHiddenLayers; ++i) {
    // Per-layer widths, when given, replace the common one and must have an entry for every layer.
    const std::int64_t width =
        config.perLayerIntermediateSizes
            ? (*config.perLayerIntermediateSizes)[static_cast<std::size_t>(i)]
            : config.intermediateSize;
    write.decoderLayer("model.layers." + std::to_string(i), config.hiddenSize,
                       config.numAttentionHeads, config.numKeyValueHeads, config.headDim, width);
  }
  write.rmsNorm("model.norm", config.hiddenSize);
  write.linear("text_projection.linear_fc1", config.textHiddenSize, config.textHiddenSize, true);
  write.linear("text_projection.linear_fc2", config.textHiddenSize, config.hiddenSize, true);
  write.linear("codec_head", config.hiddenSize, config.vocabSize);
  // Without a predictor config the map holds the talker's own tensors alone. Keys carry no
  // "talker." in front here.
  if (config.codePredictorConfig) {
    addCodePredictor(weights, *config.codePredictorConfig, config.hiddenSize, seed, dtype);
  }
  return weights;
}

} // namespace talvoro::testmodels
