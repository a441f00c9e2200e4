/*
 * Turns config.json into typed settings and tests them in two stages. fromFile and fromJsonText
 * both end in fromJson, whose section decoders fill in defaults for absent keys and leave ranges
 * unchecked. validate then tests the values on their own, before they size a module, and
 * checkSizes compares them with the tensors of a checkpoint. validate has to come first, because
 * checkSizes dereferences talkerConfig and indexes lists whose lengths validate has tested. Both
 * start at Qwen3TTSModelConfig and go down through the talker to its code predictor, and to the
 * speaker encoder if there is one.
 */
#include "Qwen3TTS/Models/Qwen3TTSModelConfig.h"

#include "Qwen3TTS/Models/CheckpointSizeCheck.h"
#include "Qwen3TTS/Models/ConfigReader.h"
#include "Qwen3TTS/Models/ConfigValidator.h"
#include "Qwen3TTS/Models/ConfigurationError.h"

namespace qwen3tts {

namespace {

// A speaker either has no dialect, written as false, or names one in a string. A JSON true says
// neither and is refused, as are null and numbers.
DialectValue decodeDialectValue(const nlohmann::json &value, const std::string &keyPath) {
  if (value.is_boolean() && !value.get<bool>()) {
    return DialectValue::notDialect();
  }
  if (value.is_string()) {
    return DialectValue::dialect(value.get<std::string>());
  }
  throw ConfigurationError(ConfigurationError::Kind::dataCorrupted, keyPath,
                           "Expected false or string");
}

// An absent key gives no map at all, while an empty object gives an empty map. One bad entry fails
// the whole map.
std::optional<std::map<std::string, DialectValue>> decodeDialects(const ConfigReader &reader) {
  const nlohmann::json *value = reader.find("spk_is_dialect");
  if (value == nullptr) {
    return std::nullopt;
  }
  const std::string keyPath = reader.keyPath("spk_is_dialect");
  if (!value->is_object()) {
    throw ConfigurationError(ConfigurationError::Kind::typeMismatch, keyPath,
                             std::string("expected an object, found ") + value->type_name());
  }
  std::map<std::string, DialectValue> dialects;
  for (const auto &[speaker, entry] : value->items()) {
    // The speaker's name is joined to the key path so that an error points at the entry and not
    // just at the map.
    dialects.emplace(speaker, decodeDialectValue(entry, joinKeyPath(keyPath, speaker)));
  }
  return dialects;
}

// A default-constructed config supplies the fallbacks, so the default values stay in the struct's
// definition alone. Values are taken as they stand: a negative size is read here without complaint
// and refused later by validate.
Qwen3TTSCodePredictorConfig decodeCodePredictor(const ConfigReader &reader) {
  const Qwen3TTSCodePredictorConfig defaults;
  Qwen3TTSCodePredictorConfig config;
  config.vocabSize = reader.integer("vocab_size", defaults.vocabSize);
  config.hiddenSize = reader.integer("hidden_size", defaults.hiddenSize);
  config.intermediateSize = reader.integer("intermediate_size", defaults.intermediateSize);
  config.numHiddenLayers = reader.integer("num_hidden_layers", defaults.numHiddenLayers);
  config.numAttentionHeads = reader.integer("num_attention_heads", defaults.numAttentionHeads);
  config.numKeyValueHeads = reader.integer("num_key_value_heads", defaults.numKeyValueHeads);
  config.headDim = reader.integer("head_dim", defaults.headDim);
  config.numCodeGroups = reader.integer("num_code_groups", defaults.numCodeGroups);
  config.rmsNormEps = reader.number("rms_norm_eps", defaults.rmsNormEps);
  config.ropeTheta = reader.number("rope_theta", defaults.ropeTheta);
  config.maxPositionEmbeddings =
      reader.integer("max_position_embeddings", defaults.maxPositionEmbeddings);
  return config;
}

// A list in the file replaces the default sections as a whole. Its length is not looked at here;
// validate asks for at least three entries.
Qwen3TTSRopeScaling decodeRopeScaling(const ConfigReader &reader) {
  const Qwen3TTSRopeScaling defaults;
  Qwen3TTSRopeScaling config;
  config.interleaved = reader.boolean("interleaved", defaults.interleaved);
  config.mropeSection = reader.integers("mrope_section", defaults.mropeSection);
  config.ropeType = reader.string("rope_type", defaults.ropeType);
  return config;
}

Qwen3TTSTalkerConfig decodeTalker(const ConfigReader &reader) {
  const Qwen3TTSTalkerConfig defaults;
  Qwen3TTSTalkerConfig config;
  config.vocabSize = reader.integer("vocab_size", defaults.vocabSize);
  config.textVocabSize = reader.integer("text_vocab_size", defaults.textVocabSize);
  config.hiddenSize = reader.integer("hidden_size", defaults.hiddenSize);
  config.textHiddenSize = reader.integer("text_hidden_size", defaults.textHiddenSize);
  config.intermediateSize = reader.integer("intermediate_size", defaults.intermediateSize);
  // Stays unset if the key is absent, and checkSizes then compares the single intermediate_size
  // instead.
  config.perLayerIntermediateSizes = reader.optionalIntegers("per_layer_intermediate_sizes");
  config.numHiddenLayers = reader.integer("num_hidden_layers", defaults.numHiddenLayers);
  config.numAttentionHeads = reader.integer("num_attention_heads", defaults.numAttentionHeads);
  config.numKeyValueHeads = reader.integer("num_key_value_heads", defaults.numKeyValueHeads);
  config.headDim = reader.integer("head_dim", defaults.headDim);
  config.numCodeGroups = reader.integer("num_code_groups", defaults.numCodeGroups);
  config.rmsNormEps = reader.number("rms_norm_eps", defaults.rmsNormEps);
  config.ropeTheta = reader.number("rope_theta", defaults.ropeTheta);
  // Without this section ropeScaling stays unset, validate passes over it, and mropeSection()
  // answers with the default sections.
  config.ropeScaling = reader.section("rope_scaling", decodeRopeScaling);
  config.maxPositionEmbeddings =
      reader.integer("max_position_embeddings", defaults.maxPositionEmbeddings);
  config.codecEosTokenId = reader.integer("codec_eos_token_id", defaults.codecEosTokenId);
  config.codecThinkId = reader.integer("codec_think_id", defaults.codecThinkId);
  config.codecNothinkId = reader.integer("codec_nothink_id", defaults.codecNothinkId);
  config.codecThinkBosId = reader.integer("codec_think_bos_id", defaults.codecThinkBosId);
  config.codecThinkEosId = reader.integer("codec_think_eos_id", defaults.codecThinkEosId);
  config.codecPadId = reader.integer("codec_pad_id", defaults.codecPadId);
  config.codecBosId = reader.integer("codec_bos_id", defaults.codecBosId);
  // A map in the file replaces the default one whole and is not merged with it: a file that lists
  // only "english" leaves just that language.
  config.codecLanguageId =
      reader.optionalIntegerMap("codec_language_id").value_or(defaults.codecLanguageId);
  // Kept optional, so that a model without built-in speakers can be told apart; supportedSpeakers
  // then returns an empty list.
  config.spkId = reader.optionalIntegerMap("spk_id");
  config.spkIsDialect = decodeDialects(reader);
  config.codePredictorConfig = reader.section("code_predictor_config", decodeCodePredictor);
  return config;
}

// The three lists are read whatever their length. validate asks for five entries in each before
// its loops index them.
Qwen3TTSSpeakerEncoderConfig decodeSpeakerEncoder(const ConfigReader &reader) {
  const Qwen3TTSSpeakerEncoderConfig defaults;
  Qwen3TTSSpeakerEncoderConfig config;
  config.melDim = reader.integer("mel_dim", defaults.melDim);
  config.encDim = reader.integer("enc_dim", defaults.encDim);
  config.encChannels = reader.integers("enc_channels", defaults.encChannels);
  config.encKernelSizes = reader.integers("enc_kernel_sizes", defaults.encKernelSizes);
  config.encDilations = reader.integers("enc_dilations", defaults.encDilations);
  config.encAttentionChannels =
      reader.integer("enc_attention_channels", defaults.encAttentionChannels);
  config.encRes2netScale = reader.integer("enc_res2net_scale", defaults.encRes2netScale);
  config.encSeChannels = reader.integer("enc_se_channels", defaults.encSeChannels);
  config.sampleRate = reader.integer("sample_rate", defaults.sampleRate);
  return config;
}

} // namespace

// Lower-case language names, each with an id of its own. The map is returned by value, so a
// caller's changes do not reach later calls.
std::map<std::string, std::int64_t> Qwen3TTSTalkerConfig::defaultCodecLanguageIds() {
  return {
      {"chinese", 2055},    {"english", 2050}, {"german", 2053},   {"italian", 2070},
      {"portuguese", 2071}, {"spanish", 2054}, {"japanese", 2058}, {"korean", 2064},
      {"french", 2061},     {"russian", 2069},
  };
}

// The root reader starts from an empty key path, so keys in errors stand as they do in the file. A
// missing talker_config is accepted here and refused by validate.
Qwen3TTSModelConfig Qwen3TTSModelConfig::fromJson(const nlohmann::json &topLevel) {
  const ConfigReader reader(topLevel, "");
  const Qwen3TTSModelConfig defaults;
  Qwen3TTSModelConfig config;
  config.modelType = reader.string("model_type", defaults.modelType);
  config.talkerConfig = reader.section("talker_config", decodeTalker);
  config.speakerEncoderConfig = reader.section("speaker_encoder_config", decodeSpeakerEncoder);
  config.tokenizerType = reader.string("tokenizer_type", defaults.tokenizerType);
  config.ttsModelSize = reader.string("tts_model_size", defaults.ttsModelSize);
  config.ttsModelType = reader.string("tts_model_type", defaults.ttsModelType);
  config.imStartTokenId = reader.integer("im_start_token_id", defaults.imStartTokenId);
  config.imEndTokenId = reader.integer("im_end_token_id", defaults.imEndTokenId);
  config.ttsPadTokenId = reader.integer("tts_pad_token_id", defaults.ttsPadTokenId);
  config.ttsBosTokenId = reader.integer("tts_bos_token_id", defaults.ttsBosTokenId);
  config.ttsEosTokenId = reader.integer("tts_eos_token_id", defaults.ttsEosTokenId);
  config.sampleRate = reader.integer("sample_rate", defaults.sampleRate);
  try {
    // A refusal is thrown before either field is assigned, so the two never disagree, and
    // fromPretrained then skips quantizeLayers. Errors of other types still pass on.
    if (auto quantization = decodeQuantization(topLevel)) {
      // The general setting is copied first, because the next line moves from the object that
      // holds it.
      config.quantization = quantization->quantization;
      config.perLayerQuantization = std::move(*quantization);
    }
  } catch (const ConfigurationError &) {
    // A quantisation the reader refuses leaves the model unquantised; the file still reads.
  }
  return config;
}

Qwen3TTSModelConfig Qwen3TTSModelConfig::fromJsonText(std::string_view text) {
  return fromJson(parseConfigText(text));
}

// Reads without validating. The caller runs validate next, and checkSizes once it has the weights,
// as Qwen3TTSModel::fromPretrained does.
Qwen3TTSModelConfig Qwen3TTSModelConfig::fromFile(const std::filesystem::path &path) {
  return fromJson(readConfigFile(path));
}

// Without a talker section a default-constructed talker answers, so this can be called on a
// configuration that has not been validated.
std::int64_t Qwen3TTSModelConfig::codecEosTokenId() const {
  return talkerConfig ? talkerConfig->codecEosTokenId : Qwen3TTSTalkerConfig().codecEosTokenId;
}

// Falls back if either the talker or its rope scaling is absent. The list is returned by value
// because the fallback belongs to a temporary.
std::vector<std::int64_t> Qwen3TTSModelConfig::mropeSection() const {
  if (talkerConfig && talkerConfig->ropeScaling) {
    return talkerConfig->ropeScaling->mropeSection;
  }
  return Qwen3TTSRopeScaling().mropeSection;
}

// Takes the talker's hidden size because two of the products below combine it with the predictor's
// own sizes. The talker's validate has already checked that value when it calls this.
void Qwen3TTSCodePredictorConfig::validate(std::int64_t talkerHiddenSize) const {
  const ConfigValidator check("talker_config.code_predictor_config");
  check.positive("vocab_size", vocabSize);
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("num_hidden_layers", numHiddenLayers);
  check.positive("num_attention_heads", numAttentionHeads);
  check.positive("num_key_value_heads", numKeyValueHeads);
  check.positive("head_dim", headDim);
  check.atLeast("num_code_groups", numCodeGroups, 2, "one head per codebook after the first");
  // Each key/value head has to serve the same number of attention heads: 16 heads with 8 key/value
  // heads give 2 each, while 16 with 6 do not divide.
  check.multipleOf("num_attention_heads", numAttentionHeads, "num_key_value_heads",
                   numKeyValueHeads);
  check.even("head_dim", headDim);
  // The factors are handed over separately rather than multiplied here, since a signed 64-bit
  // overflow in this code would be undefined behaviour.
  check.product("num_attention_heads * head_dim * hidden_size",
                {numAttentionHeads, headDim, hiddenSize});
  check.product("vocab_size * talker hidden_size", {vocabSize, talkerHiddenSize});
  check.product("hidden_size * talker hidden_size", {hiddenSize, talkerHiddenSize});
  check.product("intermediate_size * hidden_size", {intermediateSize, hiddenSize});
  check.product("vocab_size * hidden_size", {vocabSize, hiddenSize});
}

// Single values are tested before the products that use them, and the nested code predictor comes
// last, when hiddenSize is known to be positive.
void Qwen3TTSTalkerConfig::validate() const {
  const ConfigValidator check("talker_config");
  check.positive("vocab_size", vocabSize);
  check.positive("text_vocab_size", textVocabSize);
  check.positive("hidden_size", hiddenSize);
  check.positive("text_hidden_size", textHiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("num_hidden_layers", numHiddenLayers);
  check.positive("num_attention_heads", numAttentionHeads);
  check.positive("num_key_value_heads", numKeyValueHeads);
  check.positive("head_dim", headDim);
  check.positive("num_code_groups", numCodeGroups);
  check.multipleOf("num_attention_heads", numAttentionHeads, "num_key_value_heads",
                   numKeyValueHeads);
  check.even("head_dim", headDim); // the rotary embedding turns pairs of halves
  check.product("num_attention_heads * head_dim * hidden_size",
                {numAttentionHeads, headDim, hiddenSize});
  check.product("vocab_size * hidden_size", {vocabSize, hiddenSize});
  check.product("text_vocab_size * text_hidden_size", {textVocabSize, textHiddenSize});
  check.product("text_hidden_size * text_hidden_size", {textHiddenSize, textHiddenSize});
  check.product("hidden_size * text_hidden_size", {hiddenSize, textHiddenSize});
  check.product("intermediate_size * hidden_size", {intermediateSize, hiddenSize});
  if (perLayerIntermediateSizes) {
    // The cast relies on the positive check of num_hidden_layers above, as a negative count would
    // become a huge unsigned one. The list is then checked against this length before the loop
    // indexes it.
    const auto layers = static_cast<std::size_t>(numHiddenLayers);
    check.positiveEntries("per_layer_intermediate_sizes", *perLayerIntermediateSizes, layers);
    for (std::size_t i = 0; i < layers; ++i) {
      check.product("per_layer_intermediate_sizes[" + std::to_string(i) + "] * hidden_size",
                    {(*perLayerIntermediateSizes)[i], hiddenSize});
    }
  }
  if (ropeScaling) {
    // The sections bound frequency indices as 3 * section.
    const std::vector<std::int64_t> &sections = ropeScaling->mropeSection;
    // The length is tested before entries 1 and 2 are read. Sections of 24, 20 and 20 give 60 for
    // both products.
    check.minimumLength("rope_scaling.mrope_section", sections.size(), 3);
    check.product("3 * rope_scaling.mrope_section[1]", {3, sections[1]});
    check.product("3 * rope_scaling.mrope_section[2]", {3, sections[2]});
  }
  if (codePredictorConfig) {
    codePredictorConfig->validate(hiddenSize);
  }
}

// The order carries the rest of the method: the lists need their five entries before channels[0]
// to channels[4] are read, and the scale has to be positive before it divides.
void Qwen3TTSSpeakerEncoderConfig::validate() const {
  const ConfigValidator check("speaker_encoder_config");
  check.positive("mel_dim", melDim);
  check.positive("enc_dim", encDim);
  check.positiveEntries("enc_channels", encChannels, 5);
  check.positiveEntries("enc_kernel_sizes", encKernelSizes, 5);
  check.positiveEntries("enc_dilations", encDilations, 5);
  check.positive("enc_attention_channels", encAttentionChannels);
  check.positive("enc_res2net_scale", encRes2netScale);
  check.positive("enc_se_channels", encSeChannels);
  const std::vector<std::int64_t> &channels = encChannels;
  for (std::size_t k = 1; k <= 3; ++k) {
    const std::string key = "enc_channels[" + std::to_string(k) + "]";
    if (channels[k] != channels[0]) { // the residual blocks add their unprojected input
      check.fail(key, "must equal enc_channels[0] (" + std::to_string(channels[0]) + "), got " +
                          std::to_string(channels[k]));
    }
    // Makes the division below exact. 512 channels at a scale of 8 give chunks of 64, and with a
    // kernel of 3 the product is 64 * 3 * 64 = 12288.
    check.multipleOf(key, channels[k], "enc_res2net_scale", encRes2netScale);
    const std::int64_t chunk = channels[k] / encRes2netScale;
    check.product("(" + key + " / enc_res2net_scale)^2 * enc_kernel_sizes[" + std::to_string(k) +
                      "]",
                  {chunk, encKernelSizes[k], chunk});
  }
  // Dilation times kernel is an upper bound on the steps a dilated kernel spans: dilation 4 with
  // kernel 3 gives 12, while the kernel reaches over 9.
  for (std::size_t k = 0; k < 5; ++k) {
    check.product("enc_dilations[" + std::to_string(k) + "] * enc_kernel_sizes[" +
                      std::to_string(k) + "]",
                  {encDilations[k], encKernelSizes[k]});
  }
  // The element count of the first convolution's weight. 512 channels, a kernel of 5 and 128 mel
  // bands make 327680.
  check.product("enc_channels[0] * enc_kernel_sizes[0] * mel_dim",
                {channels[0], encKernelSizes[0], melDim});
  check.product("enc_channels[1] * enc_channels[1]", {channels[1], channels[1]});
  check.product("enc_se_channels * enc_channels[1]", {encSeChannels, channels[1]});
  // With 1536 channels, a kernel of 1 and 512 channels in block 1, this is 1536 * 1 * 3 * 512 =
  // 2359296.
  check.product("enc_channels[4] * enc_kernel_sizes[4] * 3 * enc_channels[1]",
                {channels[4], encKernelSizes[4], 3, channels[1]});
  check.product("enc_attention_channels * 3 * enc_channels[4]",
                {encAttentionChannels, 3, channels[4]});
  // An enc_dim of 1024 with 1536 channels gives 1024 * 2 * 1536 = 3145728.
  check.product("enc_dim * 2 * enc_channels[4]", {encDim, 2, channels[4]});
}

void Qwen3TTSCodePredictorConfig::checkSizes(const nd::ArrayMap &weights) const {
  const CheckpointSizeCheck check(weights, "talker_config.code_predictor_config",
                                  "talker.code_predictor.");
  // Weights without this section leave nothing to compare, so the configured sizes stand as they
  // are.
  if (!check.holdsSection()) {
    return;
  }
  check.count("num_hidden_layers", numHiddenLayers, "model.layers");
  // There is one head fewer than there are code groups: 16 groups call for the 15 heads lm_head.0
  // to lm_head.14. This is why validate asks for at least 2 groups.
  check.count("num_code_groups", numCodeGroups - 1, "lm_head");
  // An output head has one row per vocabulary entry. Head 0 stands for the others, which share the
  // one configured size.
  check.size("vocab_size", vocabSize, "lm_head.0.weight");
  // The gate projection maps hidden_size to intermediate_size, so its rows give the latter.
  check.size("intermediate_size", intermediateSize, "model.layers.0.mlp.gate_proj.weight");
  // The first layer's; a quantised layer keeps its output rows.
  check.size("head_dim", headDim, "model.layers.0.self_attn.q_norm.weight");
  // The attention sizes go in together because the shapes of the projections depend on products
  // such as num_attention_heads * head_dim, which no single tensor axis gives apart.
  check.decoderLayer("model.layers.0.", hiddenSize, numAttentionHeads, numKeyValueHeads, headDim);
}

void Qwen3TTSTalkerConfig::checkSizes(const nd::ArrayMap &weights) const {
  const CheckpointSizeCheck check(weights, "talker_config", "talker.");
  if (!check.holdsSection()) {
    return;
  }
  check.count("num_hidden_layers", numHiddenLayers, "model.layers");
  check.size("vocab_size", vocabSize, "model.codec_embedding.weight");
  // Ties text_vocab_size to the rows really stored. setTextTokenMap and checkTokenizerIds later
  // use this number as their limit.
  check.size("text_vocab_size", textVocabSize, "model.text_embedding.weight");
  // A bias holds one value per output and is not packed when the weight is quantised, so its
  // length gives the size directly.
  check.size("text_hidden_size", textHiddenSize, "text_projection.linear_fc1.bias");
  // With the list, layers may differ and are compared one by one; validate has already matched the
  // list to num_hidden_layers, so the index stays in range. Without it the layers share one size
  // and layer 0 stands for them.
  if (perLayerIntermediateSizes) {
    for (std::int64_t i = 0; i < numHiddenLayers; ++i) {
      check.size("per_layer_intermediate_sizes[" + std::to_string(i) + "]",
                 (*perLayerIntermediateSizes)[static_cast<std::size_t>(i)],
                 "model.layers." + std::to_string(i) + ".mlp.gate_proj.weight");
    }
  } else {
    check.size("intermediate_size", intermediateSize, "model.layers.0.mlp.gate_proj.weight");
  }
  // The first layer's; a quantised layer keeps its output rows.
  check.size("head_dim", headDim, "model.layers.0.self_attn.q_norm.weight");
  check.decoderLayer("model.layers.0.", hiddenSize, numAttentionHeads, numKeyValueHeads, headDim);
  if (codePredictorConfig) {
    codePredictorConfig->checkSizes(weights);
  }
}

// Needs sanitised weights, laid out as [out, kernel, in]. In the order [out, in, kernel] the
// kernel size and mel_dim would be read from each other's axis.
void Qwen3TTSSpeakerEncoderConfig::checkSizes(const nd::ArrayMap &weights) const {
  const CheckpointSizeCheck check(weights, "speaker_encoder_config", "speaker_encoder.");
  if (!check.holdsSection()) {
    return;
  }
  // The bias has one value per output channel, so its length gives the channel count whichever way
  // the weight is laid out.
  check.size("enc_channels[0]", encChannels[0], "blocks.0.conv.bias");
  check.size("enc_kernel_sizes[0]", encKernelSizes[0], "blocks.0.conv.weight", 1);
  check.size("mel_dim", melDim, "blocks.0.conv.weight", 2);
  for (std::size_t k = 1; k <= 3; ++k) {
    const std::string block = "blocks." + std::to_string(k);
    check.size("enc_channels[" + std::to_string(k) + "]", encChannels[k],
               block + ".tdnn1.conv.bias");
    check.size("enc_kernel_sizes[" + std::to_string(k) + "]", encKernelSizes[k],
               block + ".res2net_block.blocks.0.conv.weight", 1);
    // Each block holds one convolution fewer than the scale: a scale of 8 calls for 7, numbered 0
    // to 6.
    check.count("enc_res2net_scale", encRes2netScale - 1, block + ".res2net_block.blocks");
    check.size("enc_se_channels", encSeChannels, block + ".se_block.conv1.bias");
  }
  check.size("enc_channels[4]", encChannels[4], "mfa.conv.bias");
  check.size("enc_kernel_sizes[4]", encKernelSizes[4], "mfa.conv.weight", 1);
  check.size("enc_attention_channels", encAttentionChannels, "asp.tdnn.conv.bias");
  // The length of the last layer's bias is the length of the speaker embedding that the encoder
  // gives.
  check.size("enc_dim", encDim, "fc.bias");
}

// Call validate first, since the talker is dereferenced here without a test. The speaker encoder
// is optional and passed over if absent.
void Qwen3TTSModelConfig::checkSizes(const nd::ArrayMap &weights) const {
  talkerConfig->checkSizes(weights);
  if (speakerEncoderConfig) {
    speakerEncoderConfig->checkSizes(weights);
  }
}

// The missing talker is reported before anything dereferences it, here or in the constructor of
// Qwen3TTSModel. The nested sections carry their own key paths, so the empty one here serves just
// the top-level keys.
void Qwen3TTSModelConfig::validate() const {
  if (!talkerConfig) {
    throw ConfigurationError(ConfigurationError::Kind::invalidValue, "",
                             "Talker config is required");
  }
  const ConfigValidator check("");
  check.positive("sample_rate", sampleRate);
  talkerConfig->validate();
  if (speakerEncoderConfig) {
    speakerEncoderConfig->validate();
  }
}

} // namespace qwen3tts
