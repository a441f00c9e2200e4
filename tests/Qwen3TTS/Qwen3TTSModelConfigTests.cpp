/*
 * Checks how JSON text and files become Qwen3TTSModelConfig values, and which error is reported
 * when they cannot. Most tests feed short literals through read(), which parses without
 * validating, and compare the result with expected values or with a second parse. The error tests
 * wrap the call in thrown() and look at the kind, the key path and the message. Parsing and
 * validate() are separate steps: a value of the right type but unusable size passes the first and
 * is refused by the second. Quantization stands apart, because a bad section there is dropped
 * instead of failing the file. The tests at the end use a temporary folder to cover reading from
 * disk.
 */
#include "Qwen3TTS/Models/ConfigurationError.h"
#include "Qwen3TTS/Models/Qwen3TTSModelConfig.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using qwen3tts::ConfigurationError;
using qwen3tts::DialectValue;
using qwen3tts::PerLayerQuantization;
using qwen3tts::QuantizationMode;
using qwen3tts::QuantizationOption;
using qwen3tts::QuantizationSetting;
using qwen3tts::Qwen3TTSModelConfig;

// Parses without calling validate(), so tests can inspect configurations that could not be built,
// such as the empty object.
Qwen3TTSModelConfig read(const std::string &text) {
  return Qwen3TTSModelConfig::fromJsonText(text);
}

// Runs f and returns the ConfigurationError it throws; fails the test when it throws none.
template <typename F> ConfigurationError thrown(F f, const std::string &context) {
  // Catches just ConfigurationError. An exception of another type leaves this function, and the
  // test framework reports it as a failure of the running test.
  try {
    f();
  } catch (const ConfigurationError &error) {
    return error;
  }
  // ADD_FAILURE records the failure but does not leave the function, so a value must still be
  // returned. The caller's checks then run on an error with an empty key path and may add failures
  // of their own.
  ADD_FAILURE() << "no ConfigurationError for " << context;
  return ConfigurationError(ConfigurationError::Kind::invalidValue, "", "none");
}

// A missing section stays an empty optional, while missing scalars take their defaults. The
// literals are written out here so that changing a default in the configuration code fails this
// test.
TEST(Qwen3TTSModelConfig, EmptyObjectReadsAsTheDocumentedDefaults) {
  const Qwen3TTSModelConfig config = read("{}");
  EXPECT_EQ(config.modelType, "qwen3_tts");
  EXPECT_FALSE(config.talkerConfig);
  EXPECT_FALSE(config.speakerEncoderConfig);
  EXPECT_EQ(config.tokenizerType, "qwen3_tts_tokenizer_12hz");
  EXPECT_EQ(config.ttsModelSize, "1b7");
  EXPECT_EQ(config.ttsModelType, "voice_design");
  EXPECT_EQ(config.imStartTokenId, 151644);
  EXPECT_EQ(config.imEndTokenId, 151645);
  EXPECT_EQ(config.ttsPadTokenId, 151671);
  EXPECT_EQ(config.ttsBosTokenId, 151672);
  EXPECT_EQ(config.ttsEosTokenId, 151673);
  EXPECT_EQ(config.sampleRate, 24000);
  EXPECT_FALSE(config.quantization);
  EXPECT_FALSE(config.perLayerQuantization);
  // These two accessors must answer although talkerConfig is empty here, so they need fallback
  // values of their own: 2150, and 24, 20, 20. They match what an empty talker section and an
  // empty rope_scaling section give in the next test.
  EXPECT_EQ(config.codecEosTokenId(), 2150);
  // The extra parentheses around the vector keep the preprocessor from splitting the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(config.mropeSection(), (std::vector<std::int64_t>{24, 20, 20}));
}

// A section that is present but empty differs from one that is absent: it exists and has its
// defaults filled in. The nested rope_scaling and code_predictor_config are therefore given as
// empty objects, or they would stay empty optionals.
TEST(Qwen3TTSModelConfig, EmptySectionsTakeEveryDefault) {
  const Qwen3TTSModelConfig config = read(R"({"talker_config": {
      "rope_scaling": {}, "code_predictor_config": {}}, "speaker_encoder_config": {}})");
  // Designated initialisers must follow the order in which the struct declares its fields, so
  // reordering the struct means reordering this list. The code predictor and rope scaling values
  // are positional, and there a swap of two integers would still compile.
  const qwen3tts::Qwen3TTSTalkerConfig talker{
      .vocabSize = 3072,
      .textVocabSize = 151936,
      .hiddenSize = 2048,
      .textHiddenSize = 2048,
      .intermediateSize = 6144,
      .perLayerIntermediateSizes = std::nullopt,
      .numHiddenLayers = 28,
      .numAttentionHeads = 16,
      .numKeyValueHeads = 8,
      .headDim = 128,
      .numCodeGroups = 16,
      .rmsNormEps = 1e-6f,
      .ropeTheta = 1000000.0f,
      .ropeScaling = qwen3tts::Qwen3TTSRopeScaling{true, {24, 20, 20}, "default"},
      .maxPositionEmbeddings = 32768,
      .codecEosTokenId = 2150,
      .codecThinkId = 2154,
      .codecNothinkId = 2155,
      .codecThinkBosId = 2156,
      .codecThinkEosId = 2157,
      .codecPadId = 2148,
      .codecBosId = 2149,
      .codecLanguageId = {{"chinese", 2055},
                          {"english", 2050},
                          {"german", 2053},
                          {"italian", 2070},
                          {"portuguese", 2071},
                          {"spanish", 2054},
                          {"japanese", 2058},
                          {"korean", 2064},
                          {"french", 2061},
                          {"russian", 2069}},
      .spkId = std::nullopt,
      .spkIsDialect = std::nullopt,
      .codePredictorConfig = qwen3tts::Qwen3TTSCodePredictorConfig{2048, 1024, 3072, 5, 16, 8, 128,
                                                                   16, 1e-6f, 1000000.0f, 65536},
  };
  // Compares the structs as a whole. A failure says that something differs but not which field, so
  // compare the fields one by one to find it.
  EXPECT_TRUE(config.talkerConfig == talker);
  EXPECT_TRUE(config.speakerEncoderConfig ==
              (qwen3tts::Qwen3TTSSpeakerEncoderConfig{128,
                                                      1024,
                                                      {512, 512, 512, 512, 1536},
                                                      {5, 3, 3, 3, 1},
                                                      {1, 2, 3, 4, 1},
                                                      128,
                                                      8,
                                                      128,
                                                      24000}));

  // An empty talker section has no optional parts.
  const auto bare = read(R"({"talker_config": {}})").talkerConfig;
  // ASSERT stops the test here when the section is missing, because the lines below dereference
  // the optional.
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->ropeScaling);
  EXPECT_FALSE(bare->codePredictorConfig);
  EXPECT_FALSE(bare->spkId);
  EXPECT_FALSE(bare->spkIsDialect);
  // The language table is not optional: without the key it holds the ten default languages. An
  // explicit empty table is kept empty instead, as ReadsTheValuesTheFileGives checks.
  EXPECT_EQ(bare->codecLanguageId.size(), 10u);
}

// Parses two texts per case and expects equal configurations, so the test needs no list of
// defaults. Null stands for a missing key at the top level, inside a section and in place of a
// whole table or list. It does not extend to the entries of a table: a null language id is a type
// mismatch in the test of wrong types.
TEST(Qwen3TTSModelConfig, NullTakesTheDefaultAndUnlistedKeysAreIgnored) {
  const struct {
    const char *withNull;
    const char *without;
  } cases[] = {
      {R"({"talker_config": null})", "{}"},
      {R"({"model_type": null, "sample_rate": null})", "{}"},
      {R"({"talker_config": {"rms_norm_eps": null}})", R"({"talker_config": {}})"},
      {R"({"talker_config": {"codec_language_id": null}})", R"({"talker_config": {}})"},
      {R"({"talker_config": {"rope_scaling": {"mrope_section": null}}})",
       R"({"talker_config": {"rope_scaling": {}}})"},
      {R"({"speaker_encoder_config": {"enc_channels": null}})",
       R"({"speaker_encoder_config": {}})"},
      {R"({"unknown": [1, "x"], "talker_config": {"extra": {}}})", R"({"talker_config": {}})"},
  };
  for (const auto &c : cases) {
    // Prints the text with the null, since the two configurations themselves would not show which
    // case failed.
    EXPECT_TRUE(read(c.withNull) == read(c.without)) << c.withNull;
  }
}

TEST(Qwen3TTSModelConfig, ReadsTheValuesTheFileGives) {
  const Qwen3TTSModelConfig config = read(R"({
      "model_type": "qwen3_tts", "tts_model_type": "base", "sample_rate": 2.4e4,
      "talker_config": {
        "hidden_size": 1024, "rope_theta": 10000, "rms_norm_eps": 1e-5,
        "codec_eos_token_id": 99, "per_layer_intermediate_sizes": [1, 2],
        "rope_scaling": {"mrope_section": [16, 24, 24], "interleaved": false},
        "codec_language_id": {}, "spk_id": {"vivian": 3000, "dylan": 3001}}})");
  EXPECT_EQ(config.ttsModelType, "base");
  EXPECT_EQ(config.sampleRate, 24000); // a whole number written with an exponent
  // The reference below is taken from the optional, so the test must stop here if the section is
  // empty.
  ASSERT_TRUE(config.talkerConfig);
  const auto &talker = *config.talkerConfig;
  EXPECT_EQ(talker.hiddenSize, 1024);
  EXPECT_EQ(talker.ropeTheta, 10000.0f); // an integer is a valid float
  EXPECT_EQ(talker.rmsNormEps, 1e-5f);
  EXPECT_EQ(talker.perLayerIntermediateSizes, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(talker.codecLanguageId.empty()); // an empty table stays empty
  // std::map orders its entries by key, so the order in the text, vivian before dylan, has no
  // influence on the comparison.
  EXPECT_EQ(talker.spkId, (std::map<std::string, std::int64_t>{{"dylan", 3001}, {"vivian", 3000}}));
  EXPECT_FALSE(talker.ropeScaling->interleaved);
  // With a talker section present the accessors follow it: 99 in place of 2150, and 16, 24, 24 in
  // place of 24, 20, 20.
  EXPECT_EQ(config.codecEosTokenId(), 99);
  EXPECT_EQ(config.mropeSection(), (std::vector<std::int64_t>{16, 24, 24}));
}

// One wrong value anywhere fails the whole parse, and the error's path leads to it: keys are
// joined with dots and list elements add an index, as in enc_channels[1] for the 512.5 in [512,
// 512.5]. When the root itself is not an object the path is empty.
TEST(Qwen3TTSModelConfig, WrongTypeFailsTheWholeFileNamingTheKeyPath) {
  // The number cases sit at the edges of the types. 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer can hold, and 1e19 is whole but larger still. 24000.5 is not whole. 1e39
  // fits a double but exceeds the largest float, about 3.4e38, so rope_theta refuses it instead of
  // becoming infinite. Booleans and numbers do not stand in for each other: 1 is refused for
  // interleaved, and true for head_dim.
  const struct {
    const char *text;
    const char *keyPath;
  } cases[] = {
      {"[]", ""},
      {R"({"model_type": 5})", "model_type"},
      {R"({"sample_rate": "24000"})", "sample_rate"},
      {R"({"sample_rate": 24000.5})", "sample_rate"},
      {R"({"sample_rate": 9223372036854775808})", "sample_rate"},
      {R"({"sample_rate": 1e19})", "sample_rate"},
      {R"({"talker_config": 3})", "talker_config"},
      {R"({"talker_config": {"rms_norm_eps": "1e-6"}})", "talker_config.rms_norm_eps"},
      {R"({"talker_config": {"rope_theta": 1e39}})", "talker_config.rope_theta"},
      {R"({"talker_config": {"rope_scaling": {"interleaved": 1}}})",
       "talker_config.rope_scaling.interleaved"},
      {R"({"talker_config": {"rope_scaling": {"mrope_section": 24}}})",
       "talker_config.rope_scaling.mrope_section"},
      {R"({"talker_config": {"per_layer_intermediate_sizes": [1, "2"]}})",
       "talker_config.per_layer_intermediate_sizes[1]"},
      {R"({"talker_config": {"codec_language_id": {"english": null}}})",
       "talker_config.codec_language_id.english"},
      {R"({"talker_config": {"spk_id": []}})", "talker_config.spk_id"},
      {R"({"talker_config": {"spk_is_dialect": "sichuan"}})", "talker_config.spk_is_dialect"},
      {R"({"talker_config": {"code_predictor_config": {"head_dim": true}}})",
       "talker_config.code_predictor_config.head_dim"},
      {R"({"speaker_encoder_config": {"enc_channels": [512, 512.5]}})",
       "speaker_encoder_config.enc_channels[1]"},
  };
  for (const auto &c : cases) {
    const ConfigurationError error = thrown([&] { read(c.text); }, c.text);
    EXPECT_EQ(error.kind(), ConfigurationError::Kind::typeMismatch) << c.text;
    EXPECT_EQ(error.keyPath(), c.keyPath) << c.text;
    // rfind with position 0 can match just at the start, so this checks that the message begins
    // with the key path. For the empty path of the "[]" case it holds for any message.
    EXPECT_EQ(std::string(error.what()).rfind(c.keyPath, 0), 0u) << error.what();
  }
}

// Text that the JSON parser itself rejects has the kind dataCorrupted and an empty key path, even
// where the bad number belongs to a known key. 1e400 is too large for a double and fails here,
// while 1e39 in the previous test parses and is refused later as a typeMismatch with its path.
TEST(Qwen3TTSModelConfig, TextThatIsNotJSONIsAConfigurationErrorOfTheWholeFile) {
  const struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"{\"a\": ", "not valid JSON: parse error at line 1, column 7: syntax error while parsing "
                   "value - unexpected end of input; expected '[', '{', or a literal"},
      {R"({"talker_config": {"hidden_size": 1e400}})",
       "not valid JSON: number overflow parsing '1e400'"},
  };
  for (const auto &c : cases) {
    const ConfigurationError error = thrown([&] { read(c.text); }, c.text);
    EXPECT_EQ(error.kind(), ConfigurationError::Kind::dataCorrupted) << c.text;
    EXPECT_EQ(error.keyPath(), "") << c.text;
    // The whole message is compared, including the JSON library's own wording and its column
    // number, so a library update that rewords its errors shows up here.
    EXPECT_EQ(std::string(error.what()), c.message);
  }
  // The codec configuration has its own fromJsonText, which must report the same way. The minus
  // sign has to survive in the quoted number.
  const ConfigurationError codec = thrown(
      [] {
        qwen3tts::Qwen3TTSTokenizerConfig::fromJsonText(
            R"({"decoder_config": {"latent_dim": -1e400}})");
      },
      "codec configuration");
  EXPECT_EQ(std::string(codec.what()), "not valid JSON: number overflow parsing '-1e400'");
}

// A speaker's entry is either false, meaning no dialect, or a string naming one. Both forms become
// a DialectValue, whose dialectName() is empty for the first.
TEST(Qwen3TTSModelConfig, DialectEntriesAreFalseOrAName) {
  const auto talker = read(R"({"talker_config": {"spk_is_dialect":
      {"dylan": "beijing_dialect", "vivian": false}}})")
                          .talkerConfig;
  // Checks both optionals before the reference below goes through them.
  ASSERT_TRUE(talker && talker->spkIsDialect);
  const auto &dialects = *talker->spkIsDialect;
  EXPECT_TRUE(dialects.at("vivian") == DialectValue::notDialect());
  EXPECT_TRUE(dialects.at("dylan") == DialectValue::dialect("beijing_dialect"));
  EXPECT_EQ(dialects.at("dylan").dialectName(), "beijing_dialect");
  EXPECT_FALSE(dialects.at("vivian").dialectName());

  EXPECT_FALSE(DialectValue::dialect("a") == DialectValue::dialect("b"));
  // An empty string is still a name, so it must not compare equal to false. Telling the two apart
  // by whether the name is empty would break this.
  EXPECT_FALSE(DialectValue::dialect("") == DialectValue::notDialect());

  // The entry is spliced in as raw JSON, so "true" gives {"eric": true} with the three braces
  // closed after it. Null is refused here as well: it does not mean false or a missing speaker.
  for (const char *entry : {"true", "null", "3", "[]", "{}"}) {
    const std::string text =
        std::string(R"({"talker_config": {"spk_is_dialect": {"eric": )") + entry + "}}}";
    const ConfigurationError error = thrown([&] { read(text); }, text);
    // The kind is dataCorrupted, not the typeMismatch that a wrong type gets in the other tables,
    // because two types are allowed here and no single one was expected. The path still names the
    // speaker.
    EXPECT_EQ(error.kind(), ConfigurationError::Kind::dataCorrupted) << entry;
    EXPECT_EQ(error.description(), "Expected false or string") << entry;
    EXPECT_EQ(error.keyPath(), "talker_config.spk_is_dialect.eric") << entry;
  }
}

// A fault in the quantization section must not stop the file from loading, so read() returns
// normally in every case and the result is an empty optional.
TEST(Qwen3TTSModelConfig, QuantizationIsReadOrLeftOutWithoutFailingTheFile) {
  const QuantizationSetting affine8{64, 8, QuantizationMode::affine};
  // Beside group_size, bits and mode, the section's keys name modules. False records a skip, an
  // object records a setting of its own, and true adds no entry. The keys quant_method,
  // linear_class and quantization_mode carry strings and are passed over. Any other value for a
  // module, such as 1, null or an object without bits, drops the entire section and not just that
  // entry. A missing or null model_type drops it too, although the section itself is well formed.
  const struct {
    const char *text;
    std::optional<PerLayerQuantization> expected;
  } cases[] = {
      {R"({"model_type": "qwen3_tts"})", std::nullopt},
      {R"({"model_type": "qwen3_tts", "quantization": {"group_size": 64, "bits": 8}})",
       PerLayerQuantization{affine8, {}}},
      {R"({"model_type": "q", "quantization": {"group_size": 64, "bits": 8, "mode": null}})",
       PerLayerQuantization{affine8, {}}},
      {R"({"model_type": "q", "quantization": {"group_size": 32, "bits": 4, "mode": "mxfp4"}})",
       PerLayerQuantization{{32, 4, QuantizationMode::mxfp4}, {}}},
      {R"({"model_type": "q", "quantization": {"group_size": 64, "bits": 8,
          "quant_method": "mlx", "linear_class": "x", "quantization_mode": "y",
          "talker.codec_head": false, "talker.model.text_embedding": true,
          "speaker_encoder.fc": {"group_size": 32, "bits": 4, "mode": "mxfp4"}}})",
       PerLayerQuantization{
           affine8,
           {{"speaker_encoder.fc", QuantizationOption::quantize({32, 4, QuantizationMode::mxfp4})},
            {"talker.codec_head", QuantizationOption::skip()}}}},
      // Any problem leaves the model unquantised.
      {R"({"quantization": {"group_size": 64, "bits": 8}})", std::nullopt},
      {R"({"model_type": null, "quantization": {"group_size": 64, "bits": 8}})", std::nullopt},
      {R"({"model_type": "q", "quantization": 8})", std::nullopt},
      {R"({"model_type": "q", "quantization": {"group_size": 64}})", std::nullopt},
      {R"({"model_type": "q", "quantization": {"group_size": null, "bits": 8}})", std::nullopt},
      {R"({"model_type": "q", "quantization": {"group_size": "64", "bits": 8}})", std::nullopt},
      {R"({"model_type": "q", "quantization": {"group_size": 64, "bits": 8, "mode": "mxfp8"}})",
       std::nullopt},
      {R"({"model_type": "q", "quantization": {"group_size": 64, "bits": 8, "talker": 1}})",
       std::nullopt},
      {R"({"model_type": "q", "quantization": {"group_size": 64, "bits": 8, "talker": null}})",
       std::nullopt},
      {R"({"model_type": "q", "quantization": {"group_size": 64, "bits": 8,
          "talker": {"group_size": 64}}})",
       std::nullopt},
  };
  for (const auto &c : cases) {
    const Qwen3TTSModelConfig config = read(c.text);
    EXPECT_TRUE(config.perLayerQuantization == c.expected) << c.text;
    // The plain quantization field must mirror the default setting inside perLayerQuantization:
    // both are present with the same value, or both are empty.
    const auto defaultSetting = c.expected ? std::optional(c.expected->quantization) : std::nullopt;
    EXPECT_TRUE(config.quantization == defaultSetting) << c.text;
  }
}

// validate() looks at values that parsed correctly but cannot describe a model. It is a separate
// call, so a caller that needs a buildable configuration has to make it.
TEST(Qwen3TTSModelConfig, ValidationRefusesWhatCannotBeBuilt) {
  // The three per-layer sizes go with num_hidden_layers 3. With the default of 28 layers the same
  // list would be refused, as the case with a single size below shows.
  const std::string complete = R"({"talker_config": {"rope_scaling": {},
      "code_predictor_config": {}, "per_layer_intermediate_sizes": [6144, 6144, 6144],
      "num_hidden_layers": 3}, "speaker_encoder_config": {}})";
  EXPECT_NO_THROW(read(complete).validate());

  const ConfigurationError missing = thrown([] { read("{}").validate(); }, "{}");
  // An absent talker section is reported by this sentence alone, with no key path in front of it.
  EXPECT_STREQ(missing.what(), "Talker config is required");

  // A rule between two keys blames one of them: 16 heads do not divide by 3 key-value heads, so
  // num_attention_heads is named, and with a scale of 7 it is enc_channels[1], since 512 leaves a
  // remainder of 1. Odd head_dim values such as 127 and 63 are refused. Where sizes are too large
  // together, the path stops at the section: 1099511627776 is 2^40, and vocab_size times
  // hidden_size would be 2^80, beyond 64 bits.
  const struct {
    const char *text;
    const char *keyPath;
  } cases[] = {
      {R"({"talker_config": {}, "sample_rate": 0})", "sample_rate"},
      {R"({"talker_config": {"vocab_size": 0}})", "talker_config.vocab_size"},
      {R"({"talker_config": {"num_attention_heads": -16}})", "talker_config.num_attention_heads"},
      {R"({"talker_config": {"num_key_value_heads": 0}})", "talker_config.num_key_value_heads"},
      {R"({"talker_config": {"num_key_value_heads": 3}})", "talker_config.num_attention_heads"},
      {R"({"talker_config": {"head_dim": 127}})", "talker_config.head_dim"},
      {R"({"talker_config": {"num_hidden_layers": 0}})", "talker_config.num_hidden_layers"},
      {R"({"talker_config": {"rope_scaling": {"mrope_section": [24, 20]}}})",
       "talker_config.rope_scaling.mrope_section"},
      {R"({"talker_config": {"rope_scaling": {"mrope_section": [0, 0, 4611686018427387904]}}})",
       "talker_config"},
      {R"({"talker_config": {"per_layer_intermediate_sizes": [6144]}})",
       "talker_config.per_layer_intermediate_sizes"},
      {R"({"talker_config": {"num_hidden_layers": 2, "per_layer_intermediate_sizes": [6144, 0]}})",
       "talker_config.per_layer_intermediate_sizes[1]"},
      {R"({"talker_config": {"vocab_size": 1099511627776, "hidden_size": 1099511627776}})",
       "talker_config"},
      {R"({"talker_config": {"code_predictor_config": {"num_code_groups": 1}}})",
       "talker_config.code_predictor_config.num_code_groups"},
      {R"({"talker_config": {"code_predictor_config": {"head_dim": 0}}})",
       "talker_config.code_predictor_config.head_dim"},
      {R"({"talker_config": {"code_predictor_config": {"head_dim": 63}}})",
       "talker_config.code_predictor_config.head_dim"},
      {R"({"talker_config": {"code_predictor_config": {"num_key_value_heads": 5}}})",
       "talker_config.code_predictor_config.num_attention_heads"},
      {R"({"talker_config": {"code_predictor_config": {"vocab_size": 4611686018427387904}}})",
       "talker_config.code_predictor_config"},
      {R"({"talker_config": {}, "speaker_encoder_config": {"enc_channels": [512, 512, 512, 512]}})",
       "speaker_encoder_config.enc_channels"},
      {R"({"talker_config": {}, "speaker_encoder_config": {"enc_kernel_sizes": [5, 3, 3, 3, 0]}})",
       "speaker_encoder_config.enc_kernel_sizes[4]"},
      {R"({"talker_config": {}, "speaker_encoder_config": {"enc_dilations": []}})",
       "speaker_encoder_config.enc_dilations"},
      {R"({"talker_config": {}, "speaker_encoder_config": {"enc_res2net_scale": 0}})",
       "speaker_encoder_config.enc_res2net_scale"},
      {R"({"talker_config": {}, "speaker_encoder_config": {"enc_res2net_scale": 7}})",
       "speaker_encoder_config.enc_channels[1]"},
      {R"({"talker_config": {}, "speaker_encoder_config":
          {"enc_channels": [512, 512, 256, 512, 1536]}})",
       "speaker_encoder_config.enc_channels[2]"},
      {R"({"talker_config": {}, "speaker_encoder_config": {"enc_dim": 4611686018427387904}})",
       "speaker_encoder_config"},
  };
  for (const auto &c : cases) {
    const ConfigurationError error = thrown([&] { read(c.text).validate(); }, c.text);
    // The kind also proves that the text got through parsing, because the parse errors tested
    // above have the kinds typeMismatch and dataCorrupted.
    EXPECT_EQ(error.kind(), ConfigurationError::Kind::invalidValue) << c.text;
    EXPECT_EQ(error.keyPath(), c.keyPath) << c.text << ": " << error.what();
  }
}

// Gives each test a folder of its own under the system's temporary directory, made before the test
// body and removed after it.
class ConfigFileTest : public testing::Test {
protected:
  // The process id and the test's name are both part of the folder name, so test processes running
  // at the same time, and different tests of this fixture, do not write into each other's files.
  // create_directories also accepts a folder that already exists.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("talvoro-config-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path write(const std::string &name, const std::string &text) {
    const auto path = folder_ / name;
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file. The path can therefore be read as soon as it is returned.
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path folder_;
};

// Two kinds of failure stay apart: a path that cannot be read as a file throws filesystem_error,
// and a file with bad contents throws ConfigurationError.
TEST_F(ConfigFileTest, ReadsAFileAndReportsOneThatCannotBeRead) {
  const auto path = write("config.json", R"({"tts_model_type": "base", "talker_config": {}})");
  const Qwen3TTSModelConfig config = Qwen3TTSModelConfig::fromFile(path);
  EXPECT_EQ(config.ttsModelType, "base");
  EXPECT_TRUE(config.talkerConfig);
  const auto codecPath = write("codec.json", R"({"decoder_config": {"latent_dim": 16}})");
  EXPECT_EQ(qwen3tts::Qwen3TTSTokenizerConfig::fromFile(codecPath).decoderConfig->latentDim, 16);

  EXPECT_THROW(Qwen3TTSModelConfig::fromFile(folder_ / "missing.json"),
               std::filesystem::filesystem_error);
  // A folder exists but is not a readable file. It must be reported like the missing file and not
  // as empty or broken JSON.
  EXPECT_THROW(Qwen3TTSModelConfig::fromFile(folder_), std::filesystem::filesystem_error);
  const auto broken = write("broken.json", "{\"talker_config\": {");
  EXPECT_THROW(Qwen3TTSModelConfig::fromFile(broken), ConfigurationError);
}

} // namespace
