/*
 * Assembles a complete miniature model folder: configuration, talker weights, tokenizer and, when
 * asked for, a speaker encoder and a speech codec. writeTestModelFolder drives the work, and both
 * the JSON and the weights take their talker sizes from folderTalkerConfig, which keeps the
 * declared and stored shapes in step. Text embedding rows are drawn per token id, so a full table
 * and a pruned table with its token map give the same vector for the same tokenizer id. Weights
 * are built under talker-relative keys, quantised if requested, and given their "talker." prefix
 * last.
 */
#include "tools/TestModels/TestModelFolder.h"

#include "Array/Ops.h"
#include "NN/Embedding.h"
#include "NN/Linear.h"
#include "NN/QuantizableLayer.h"
#include "Qwen3TTS/Models/Qwen3TTSTalker.h"
#include "tools/TestModels/TestCheckpoint.h"
#include "tools/TestModels/TestCodec.h"
#include "tools/TestModels/TestSpeakerEncoder.h"
#include "tools/TestModels/TestTokenizer.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace talvoro::testmodels {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qwen3tts::Qwen3TTSCodePredictorConfig;
using qwen3tts::Qwen3TTSTalkerConfig;

// Relative to the talker, because the table is replaced in the map before testModelWeights adds
// the "talker." prefix.
constexpr const char *textEmbeddingKey = "model.text_embedding.weight";

// The codec control and language tokens keep the default configuration's distance from the end
// of the vocabulary, in a vocabulary of 1088 tokens: below the 1024 ids at its end, which
// generation suppresses, 64 semantic codes remain.
constexpr std::int64_t codecTokenShift = 3072 - 1088;

// splitmix64 over one stream per (seed, token id): a row's values do not depend on which other
// rows the table has.
std::uint64_t nextRandom(std::uint64_t &state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void appendTextEmbeddingRow(std::vector<float> &values, std::uint64_t seed, std::int64_t id,
                            std::int64_t dims) {
  std::uint64_t state = seed ^ 0x74657874656d6264ULL ^ // "textembd"
                        (static_cast<std::uint64_t>(id) * 0x9e3779b97f4a7c15ULL);
  // This draw is discarded; removing it would shift the values of each row by one place.
  nextRandom(state);
  for (std::int64_t i = 0; i < dims; ++i) {
    // The top 24 bits fit a float's significand exactly, so unit is a multiple of 2^-24 in [0, 1)
    // without rounding. The stored value lies in [-1, 1): a unit of 0.75 becomes 0.5.
    const float unit = static_cast<float>(nextRandom(state) >> 40) * 0x1.0p-24f;
    values.push_back(2.0f * unit - 1.0f);
  }
}

// Row r of the pruned table is the embedding of the id mapped to r. The map runs backwards over
// the ids, so a lookup that skipped it would find other rows.
nd::Array prunedTextEmbedding(const std::vector<std::int32_t> &ids, std::uint64_t seed,
                              std::int64_t dims) {
  std::vector<float> values;
  values.reserve(ids.size() * static_cast<std::size_t>(dims));
  // For ids {3, 7, 9} the rows hold the embeddings of 9, 7 and 3. textTokenMap must use the same
  // reversed order, or lookups would return another token's vector.
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
    appendTextEmbeddingRow(values, seed, *id, dims);
  }
  return nd::array(values, {static_cast<std::int64_t>(ids.size()), dims});
}

// Here the row number is the token id itself, and the shared row generator gives an id the same
// values it has in the pruned table.
nd::Array fullTextEmbedding(std::int64_t rows, std::uint64_t seed, std::int64_t dims) {
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(rows * dims));
  for (std::int64_t id = 0; id < rows; ++id) {
    appendTextEmbeddingRow(values, seed, id, dims);
  }
  return nd::array(values, {rows, dims});
}

// Unused ids point at row 0.
nd::Array textTokenMap(const std::vector<std::int32_t> &ids, std::int64_t vocabulary) {
  std::vector<std::int32_t> map(static_cast<std::size_t>(vocabulary), 0);
  const auto rows = static_cast<std::int32_t>(ids.size());
  for (std::int32_t row = 0; row < rows; ++row) {
    // With ids {3, 7, 9}, id 9 maps to row 0, 7 to row 1 and 3 to row 2. at() throws
    // std::out_of_range for an id outside the vocabulary, so the map has to be as long as the full
    // vocabulary, not the pruned table.
    map.at(static_cast<std::size_t>(ids[static_cast<std::size_t>(rows - 1 - row)])) = row;
  }
  return nd::array(map, {vocabulary});
}

// The talker's tensors (bfloat16) as a quantised checkpoint stores them: loaded into the module
// tree, then packed in place.
nd::ArrayMap quantizedTalker(const Qwen3TTSTalkerConfig &config, const nd::ArrayMap &weights,
                             std::int64_t groupSize, bool quantizedEmbeddings) {
  auto talker = std::make_shared<qwen3tts::Qwen3TTSTalkerForConditionalGeneration>(config);
  talker->update(weights);
  const nd::QuantizationSettings settings{static_cast<int>(groupSize), 8,
                                          nd::QuantizationMode::affine};
  // Linear layers are packed wherever they sit in the tree, the code predictor's included. Of the
  // embeddings, the two named here are packed, and only on request; the paths are relative to the
  // talker, so they carry no "talker." prefix.
  nn::quantize(*talker, settings, [&](const std::string &path, const nn::Module &layer) {
    if (dynamic_cast<const nn::Linear *>(&layer) != nullptr) {
      return true;
    }
    return quantizedEmbeddings &&
           (path == "model.codec_embedding" || path == "model.text_embedding");
  });
  return talker->parameters();
}

json codePredictorJson(const Qwen3TTSCodePredictorConfig &config) {
  return {{"vocab_size", config.vocabSize},
          {"hidden_size", config.hiddenSize},
          {"intermediate_size", config.intermediateSize},
          {"num_hidden_layers", config.numHiddenLayers},
          {"num_attention_heads", config.numAttentionHeads},
          {"num_key_value_heads", config.numKeyValueHeads},
          {"head_dim", config.headDim},
          {"num_code_groups", config.numCodeGroups},
          {"rms_norm_eps", config.rmsNormEps},
          {"rope_theta", config.ropeTheta},
          {"max_position_embeddings", config.maxPositionEmbeddings}};
}

json talkerJson(const Qwen3TTSTalkerConfig &config) {
  json talker = {{"vocab_size", config.vocabSize},
                 {"text_vocab_size", config.textVocabSize},
                 {"hidden_size", config.hiddenSize},
                 {"text_hidden_size", config.textHiddenSize},
                 {"intermediate_size", config.intermediateSize},
                 {"num_hidden_layers", config.numHiddenLayers},
                 {"num_attention_heads", config.numAttentionHeads},
                 {"num_key_value_heads", config.numKeyValueHeads},
                 {"head_dim", config.headDim},
                 {"num_code_groups", config.numCodeGroups},
                 {"rms_norm_eps", config.rmsNormEps},
                 {"rope_theta", config.ropeTheta},
                 {"max_position_embeddings", config.maxPositionEmbeddings},
                 {"codec_eos_token_id", config.codecEosTokenId},
                 {"codec_think_id", config.codecThinkId},
                 {"codec_nothink_id", config.codecNothinkId},
                 {"codec_think_bos_id", config.codecThinkBosId},
                 {"codec_think_eos_id", config.codecThinkEosId},
                 {"codec_pad_id", config.codecPadId},
                 {"codec_bos_id", config.codecBosId},
                 {"codec_language_id", config.codecLanguageId}};
  // Optional settings are written only when present, so an unset one is absent from the JSON
  // instead of null.
  if (config.perLayerIntermediateSizes) {
    talker["per_layer_intermediate_sizes"] = *config.perLayerIntermediateSizes;
  }
  if (config.ropeScaling) {
    talker["rope_scaling"] = {{"interleaved", config.ropeScaling->interleaved},
                              {"mrope_section", config.ropeScaling->mropeSection},
                              {"rope_type", config.ropeScaling->ropeType}};
  }
  if (config.spkId) {
    talker["spk_id"] = *config.spkId;
  }
  if (config.spkIsDialect) {
    // Starting from an explicit object makes an empty table come out as {} rather than null. Each
    // speaker maps to the name of a dialect or to the boolean false when there is none.
    json dialects = json::object();
    for (const auto &[speaker, value] : *config.spkIsDialect) {
      dialects[speaker] = value.dialectName() ? json(*value.dialectName()) : json(false);
    }
    talker["spk_is_dialect"] = dialects;
  }
  if (config.codePredictorConfig) {
    talker["code_predictor_config"] = codePredictorJson(*config.codePredictorConfig);
  }
  return talker;
}

} // namespace

Qwen3TTSTalkerConfig testModelTalkerConfig() {
  Qwen3TTSTalkerConfig config;
  // 3072 - 1984 = 1088 tokens.
  config.vocabSize = 3072 - codecTokenShift;
  config.hiddenSize = 64;
  config.textHiddenSize = 32;
  config.intermediateSize = 96;
  config.numHiddenLayers = 2;
  config.numAttentionHeads = 4;
  config.numKeyValueHeads = 2;
  config.headDim = 16;
  // Subtracting one constant from the control ids and the vocabulary size keeps their distances:
  // an id of 3000 becomes 1016, still 72 below the end. The list holds pointers so that the loop
  // changes the configuration's own fields.
  for (std::int64_t *id :
       {&config.codecEosTokenId, &config.codecThinkId, &config.codecNothinkId,
        &config.codecThinkBosId, &config.codecThinkEosId, &config.codecPadId, &config.codecBosId}) {
    *id -= codecTokenShift;
  }
  for (auto &[language, id] : config.codecLanguageId) {
    id -= codecTokenShift;
  }
  Qwen3TTSCodePredictorConfig predictor;
  // As many codes as the acoustic codebooks of smallCodecConfig have entries, so the predictor's
  // codes are valid rows there. The predictor's hidden size also differs from the talker's 64,
  // which makes a projection between them necessary.
  predictor.vocabSize = 64;
  predictor.hiddenSize = 32;
  predictor.intermediateSize = 64;
  predictor.numHiddenLayers = 2;
  predictor.numAttentionHeads = 4;
  predictor.numKeyValueHeads = 2;
  predictor.headDim = 8;
  config.codePredictorConfig = predictor;
  return config;
}

std::vector<std::int32_t> testTokenizerIds() {
  const json description = testTokenizerJson();
  std::vector<std::int32_t> ids;
  for (const auto &[token, id] : description.at("model").at("vocab").items()) {
    ids.push_back(id.get<std::int32_t>());
  }
  for (const json &added : description.at("added_tokens")) {
    ids.push_back(added.at("id").get<std::int32_t>());
  }
  // std::unique removes only adjacent duplicates, so the sort must come first. A token found both
  // in the vocabulary and among the added tokens then gets a single row, and the fixed order lets
  // the table and the map be built separately yet agree.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Qwen3TTSTalkerConfig folderTalkerConfig(const TestModelOptions &options) {
  Qwen3TTSTalkerConfig config = options.talker;
  if (options.tokenMap) {
    // With a token map, the text vocabulary size means the rows of the pruned table.
    // options.talker keeps the full size, which the length of the map still needs.
    config.textVocabSize = static_cast<std::int64_t>(testTokenizerIds().size());
  }
  return config;
}

json testModelConfigJson(const TestModelOptions &options) {
  json config = {{"model_type", "qwen3_tts"},
                 {"tokenizer_type", "qwen3_tts_tokenizer_12hz"},
                 {"tts_model_size", "1b7"},
                 {"tts_model_type", options.ttsModelType},
                 {"im_start_token_id", imStartTokenId},
                 {"im_end_token_id", imEndTokenId},
                 {"tts_pad_token_id", ttsPadTokenId},
                 {"tts_bos_token_id", ttsBosTokenId},
                 {"tts_eos_token_id", ttsEosTokenId},
                 {"sample_rate", 24000},
                 {"talker_config", talkerJson(folderTalkerConfig(options))}};
  // The group size and bit count must match the settings quantizedTalker packs with, since a
  // reader needs them to interpret the packed weights.
  if (options.weights == TestWeightFormat::affine8) {
    config["quantization"] = {{"group_size", options.groupSize}, {"bits", 8}};
  }
  if (const auto &encoder = options.speakerEncoder) {
    config["speaker_encoder_config"] = {{"mel_dim", encoder->melDim},
                                        {"enc_dim", encoder->encDim},
                                        {"enc_channels", encoder->encChannels},
                                        {"enc_kernel_sizes", encoder->encKernelSizes},
                                        {"enc_dilations", encoder->encDilations},
                                        {"enc_attention_channels", encoder->encAttentionChannels},
                                        {"enc_res2net_scale", encoder->encRes2netScale},
                                        {"enc_se_channels", encoder->encSeChannels},
                                        {"sample_rate", encoder->sampleRate}};
  }
  return config;
}

nd::ArrayMap testModelWeights(const TestModelOptions &options) {
  const Qwen3TTSTalkerConfig config = folderTalkerConfig(options);
  // The talker's own writer would draw a table of the full vocabulary only to be replaced.
  Qwen3TTSTalkerConfig drawn = config;
  // One row is enough, as the table is overwritten below; config keeps the real row count for the
  // embedding and for the module that quantizedTalker builds.
  drawn.textVocabSize = 1;
  // Both 16-bit formats draw straight into bfloat16: a full-size talker in float32 would not fit
  // in memory beside its converted copy.
  const nd::DType drawnType =
      options.weights == TestWeightFormat::float32 ? nd::DType::float32 : nd::DType::bfloat16;
  nd::ArrayMap talker = talkerWeights(drawn, options.seed, drawnType);
  const std::vector<std::int32_t> ids = testTokenizerIds();
  // Rows are drawn in float32 and converted afterwards. This has to happen before quantisation,
  // which loads the map into a module with the real number of text rows.
  talker[textEmbeddingKey] =
      nd::astype(options.tokenMap
                     ? prunedTextEmbedding(ids, options.seed, config.textHiddenSize)
                     : fullTextEmbedding(config.textVocabSize, options.seed, config.textHiddenSize),
                 drawnType);
  if (options.weights == TestWeightFormat::affine8) {
    talker = quantizedTalker(config, talker, options.groupSize, options.quantizedEmbeddings);
  }
  nd::ArrayMap weights;
  for (const auto &[key, value] : talker) {
    weights.emplace("talker." + key, value);
  }
  if (options.tokenMap) {
    // Added after the prefixing loop, so the key is spelled out in full, and after quantisation,
    // so the integer map does not pass through the module tree. Its length is the unpruned
    // vocabulary.
    weights.emplace("talker.model.text_token_map", textTokenMap(ids, options.talker.textVocabSize));
  }
  if (options.speakerEncoder) {
    for (const auto &[key, value] : speakerEncoderWeights(*options.speakerEncoder, options.seed)) {
      weights.emplace("speaker_encoder." + key, value);
    }
  }
  return weights;
}

void writeJsonFile(const fs::path &file, const json &json) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << json.dump(2);
  // Closing before the test makes errors from the last buffered bytes visible; a failed open is
  // caught by the same check.
  stream.close();
  if (!stream) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

void writeTestModelFolder(const fs::path &folder, const TestModelOptions &options) {
  fs::create_directories(folder);
  writeJsonFile(folder / "config.json", testModelConfigJson(options));
  nd::saveSafetensors(folder / "model.safetensors", testModelWeights(options));
  writeTestTokenizer(folder);
  // writeTestCodec creates its own subfolder and throws if the codec has no decoder section, by
  // which time the other files are already written. Without a codec option, no speech tokenizer
  // files are written.
  if (options.codec) {
    writeTestCodec(folder, *options.codec, options.seed);
  }
}

} // namespace talvoro::testmodels
