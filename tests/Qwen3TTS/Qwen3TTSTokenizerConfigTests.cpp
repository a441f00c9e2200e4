/*
 * Checks how a speech tokenizer's JSON configuration is read, how its total upsampling factor is
 * worked out, and which values are refused. Reading and validating are separate steps: read()
 * parses the text, fills in defaults and fails on a wrong type, while validate() is called
 * afterwards on the result and judges the values. Failing cases go through thrown(), which hands
 * the caught error back so that its kind, key path or message can be compared. The tests share no
 * state, and most of them walk a table of inputs.
 */
#include "Qwen3TTS/Models/ConfigurationError.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qwen3tts::ConfigurationError;
using qwen3tts::Qwen3TTSTokenizerConfig;
using qwen3tts::Qwen3TTSTokenizerDecoderConfig;
using qwen3tts::Qwen3TTSTokenizerEncoderConfig;

Qwen3TTSTokenizerConfig read(const std::string &text) {
  return Qwen3TTSTokenizerConfig::fromJsonText(text);
}

// Runs f and returns the ConfigurationError it throws; an exception of another type passes through
// and fails the test in the framework. If nothing is thrown, the failure is recorded here and a
// made-up error is returned. ADD_FAILURE is used because, unlike the fatal assertions, it is
// allowed in a function that returns a value, and it lets the remaining table rows run.
template <typename F> ConfigurationError thrown(F f, const std::string &context) {
  try {
    f();
  } catch (const ConfigurationError &error) {
    return error;
  }
  ADD_FAILURE() << "no ConfigurationError for " << context;
  return ConfigurationError(ConfigurationError::Kind::invalidValue, "", "none");
}

TEST(Qwen3TTSTokenizerConfig, EmptyObjectsReadAsTheDocumentedDefaults) {
  // A section absent from the text stays empty instead of being filled with defaults. That keeps
  // "no decoder section" apart from "a decoder section with nothing set", a difference validate()
  // acts on further down.
  const Qwen3TTSTokenizerConfig empty = read("{}");
  EXPECT_EQ(empty.encoderValidNumQuantizers, 16);
  EXPECT_EQ(empty.inputSampleRate, 24000);
  EXPECT_EQ(empty.outputSampleRate, 24000);
  EXPECT_EQ(empty.decodeUpsampleRate, 1920);
  EXPECT_EQ(empty.encodeDownsampleRate, 1920);
  EXPECT_FALSE(empty.decoderConfig);
  EXPECT_FALSE(empty.encoderConfig);

  const Qwen3TTSTokenizerConfig sections = read(R"({"decoder_config": {}, "encoder_config": {}})");
  // The expected values are written as whole structs so that one == covers all the fields listed.
  // Designated initializers must follow the declaration order of the struct, so reordering its
  // fields breaks this test's build.
  const Qwen3TTSTokenizerDecoderConfig decoder{
      .latentDim = 1024,
      .codebookDim = 512,
      .codebookSize = 2048,
      .decoderDim = 1536,
      .hiddenSize = 512,
      .intermediateSize = 1024,
      .numHiddenLayers = 8,
      .numAttentionHeads = 16,
      .numKeyValueHeads = 16,
      .headDim = 64,
      .rmsNormEps = 1e-5f,
      .ropeTheta = 10000.0f,
      .maxPositionEmbeddings = 8000,
      .slidingWindow = 72,
      .numQuantizers = 16,
      .numSemanticQuantizers = 1,
      .semanticCodebookSize = 4096,
      .upsampleRates = {8, 5, 4, 3},
      .upsamplingRatios = {2, 2},
      .vectorQuantizationHiddenDimension = 512,
      .layerScaleInitialScale = 0.01f,
  };
  EXPECT_TRUE(sections.decoderConfig == decoder);
  // 8 * 5 * 4 * 3 = 480, and 2 * 2 = 4 more makes 1920, which agrees with the decode_upsample_rate
  // default checked above.
  EXPECT_EQ(sections.decoderConfig->totalUpsample(), 1920);
  const Qwen3TTSTokenizerEncoderConfig encoder{
      .frameRate = 12.5f,
      .audioChannels = 1,
      .codebookDim = 256,
      .codebookSize = 2048,
      .compress = 2,
      .dilationGrowthRate = 2,
      .headDim = 64,
      .hiddenSize = 512,
      .intermediateSize = 2048,
      .kernelSize = 7,
      .lastKernelSize = 3,
      .layerScaleInitialScale = 0.01f,
      .maxPositionEmbeddings = 8000,
      .numAttentionHeads = 8,
      .numFilters = 64,
      .numHiddenLayers = 8,
      .numKeyValueHeads = 8,
      .numQuantizers = 32,
      .numResidualLayers = 1,
      .residualKernelSize = 3,
      .ropeTheta = 10000.0f,
      .samplingRate = 24000,
      .slidingWindow = 250,
      .upsamplingRatios = {8, 6, 5, 4},
      .useCausalConv = true,
      .useConvShortcut = false,
  };
  EXPECT_TRUE(sections.encoderConfig == encoder);
}

TEST(Qwen3TTSTokenizerConfig, NullTakesTheDefaultAndAWrongTypeFailsTheFile) {
  const auto nulls = read(R"({"decode_upsample_rate": null, "encoder_config":
      {"use_causal_conv": null, "use_conv_shortcut": null, "frame_rate": null}})");
  // An encoder section holding nothing but nulls still counts as present, so it equals an empty
  // section and not a missing one.
  EXPECT_TRUE(nulls == read(R"({"encoder_config": {}})"));

  // The key path has to lead to the exact spot: the 2.5 in [2, 2.5] is reported with its
  // zero-based index, as upsampling_ratios[1]. Nothing is converted either, so 0 is no boolean,
  // true is no number and the string "12.5" is no frame rate.
  const struct {
    const char *text;
    const char *keyPath;
  } cases[] = {
      {R"({"encoder_config": {"use_causal_conv": "true"}})", "encoder_config.use_causal_conv"},
      {R"({"encoder_config": {"use_conv_shortcut": "true"}})", "encoder_config.use_conv_shortcut"},
      {R"({"encoder_config": {"use_conv_shortcut": 0}})", "encoder_config.use_conv_shortcut"},
      {R"({"decoder_config": {"upsample_rates": 8}})", "decoder_config.upsample_rates"},
      {R"({"decoder_config": {"upsampling_ratios": [2, 2.5]}})",
       "decoder_config.upsampling_ratios[1]"},
      {R"({"decoder_config": []})", "decoder_config"},
      {R"({"encoder_config": {"frame_rate": "12.5"}})", "encoder_config.frame_rate"},
      {R"({"input_sample_rate": true})", "input_sample_rate"},
  };
  for (const auto &c : cases) {
    const ConfigurationError error = thrown([&] { read(c.text); }, c.text);
    EXPECT_EQ(error.kind(), ConfigurationError::Kind::typeMismatch) << c.text;
    EXPECT_EQ(error.keyPath(), c.keyPath) << c.text;
  }
}

TEST(Qwen3TTSTokenizerConfig, TotalUpsampleMultipliesRatesAndRatios) {
  const struct {
    std::vector<std::int64_t> rates;
    std::vector<std::int64_t> ratios;
    std::int64_t expected;
  } cases[] = {
      {{8, 5, 4, 3}, {2, 2}, 1920},
      {{2, 2}, {}, 4},
      {{}, {}, 1},
      {{}, {3}, 3},
  };
  // Both lists are assigned in each row, so an empty list really means no factors whatever the
  // struct starts with. The product begins at 1, which is why two empty lists give 1 and not 0.
  for (const auto &c : cases) {
    Qwen3TTSTokenizerDecoderConfig decoder;
    decoder.upsampleRates = c.rates;
    decoder.upsamplingRatios = c.ratios;
    EXPECT_EQ(decoder.totalUpsample(), c.expected);
  }
  Qwen3TTSTokenizerDecoderConfig overflowing;
  // 4294967296 is 2^32, so the product is 2^64, beyond the 2^63 - 1 a signed 64-bit integer can
  // hold. Unchecked, it could wrap to 0 and pass for a real factor.
  overflowing.upsampleRates = {4294967296, 4294967296};
  const ConfigurationError error = thrown([&] { overflowing.totalUpsample(); }, "2^64");
  EXPECT_EQ(error.keyPath(), "decoder_config");
}

TEST(Qwen3TTSTokenizerConfig, ValidationRefusesWhatCannotBeBuilt) {
  EXPECT_NO_THROW(read(R"({"decoder_config": {}, "encoder_config": {}})").validate());
  // More than four upsample rates are accepted, and the total may differ from
  // decode_upsample_rate: 8 * 5 * 4 * 3 * 2 * 4 = 3840 against 1920. The encoder may have no
  // ratios at all; its product is then 1, and 24000 samples per second over a frame rate of 24000
  // leaves a stride of 1.
  EXPECT_NO_THROW(read(R"({"decoder_config": {"upsample_rates": [8, 5, 4, 3, 2]},
      "encoder_config": {"upsampling_ratios": [], "frame_rate": 24000}})")
                      .validate());

  // "{}" reads without error, so the missing decoder section only surfaces in validate().
  const ConfigurationError missing = thrown([] { read("{}").validate(); }, "{}");
  EXPECT_STREQ(missing.what(), "Decoder config is required");

  // Each row breaks one rule and leaves the other fields at their defaults, so the numbers are
  // judged against those. 17 semantic quantizers exceed the 16 in total, and 16 decoder heads do
  // not divide by 3 key-value heads. Compress 128 is larger than the 64 filters, so the quotient
  // truncates to 0. A hidden size of 520 does divide by 8 heads, but gives 65 per head where
  // head_dim is 64. Eight encoder quantizers are fewer than the 16 valid ones.
  const struct {
    const char *text;
    const char *keyPath;
  } cases[] = {
      {R"({"decoder_config": {}, "decode_upsample_rate": 0})", "decode_upsample_rate"},
      {R"({"decoder_config": {}, "output_sample_rate": -24000})", "output_sample_rate"},
      {R"({"decoder_config": {"upsample_rates": [8, 5, 4]}})", "decoder_config.upsample_rates"},
      {R"({"decoder_config": {"upsample_rates": [8, 0, 4, 3]}})",
       "decoder_config.upsample_rates[1]"},
      {R"({"decoder_config": {"upsampling_ratios": [2, 0]}})",
       "decoder_config.upsampling_ratios[1]"},
      {R"({"decoder_config": {"upsample_rates": [4294967296, 4294967296, 1, 1]}})",
       "decoder_config"},
      {R"({"decoder_config": {"num_semantic_quantizers": 0}})",
       "decoder_config.num_semantic_quantizers"},
      {R"({"decoder_config": {"num_semantic_quantizers": 17}})",
       "decoder_config.num_semantic_quantizers"},
      {R"({"decoder_config": {"num_key_value_heads": 0}})", "decoder_config.num_key_value_heads"},
      {R"({"decoder_config": {"num_key_value_heads": 3}})", "decoder_config.num_attention_heads"},
      {R"({"decoder_config": {"codebook_dim": 1}})", "decoder_config.codebook_dim"},
      {R"({"decoder_config": {"decoder_dim": 8}})", "decoder_config.decoder_dim"},
      {R"({"decoder_config": {"latent_dim": 4611686018427387904}})", "decoder_config"},
      {R"({"decoder_config": {}, "encoder_config": {"compress": 0}})", "encoder_config.compress"},
      {R"({"decoder_config": {}, "encoder_config": {"compress": 128}})", "encoder_config.compress"},
      {R"({"decoder_config": {}, "encoder_config": {"upsampling_ratios": [8, 0, 5, 4]}})",
       "encoder_config.upsampling_ratios[1]"},
      {R"({"decoder_config": {}, "encoder_config": {"num_key_value_heads": 0}})",
       "encoder_config.num_key_value_heads"},
      {R"({"decoder_config": {}, "encoder_config": {"num_key_value_heads": 3}})",
       "encoder_config.num_attention_heads"},
      {R"({"decoder_config": {}, "encoder_config": {"hidden_size": 500}})",
       "encoder_config.hidden_size"},
      {R"({"decoder_config": {}, "encoder_config": {"hidden_size": 520}})",
       "encoder_config.hidden_size"},
      {R"({"decoder_config": {}, "encoder_config": {"num_quantizers": 8}})",
       "encoder_config.num_quantizers"},
      {R"({"decoder_config": {}, "encoder_config": {"frame_rate": 0}})",
       "encoder_config.frame_rate"},
      {R"({"decoder_config": {}, "encoder_config": {"frame_rate": 100}})",
       "encoder_config.frame_rate"},
      {R"({"decoder_config": {}, "encoder_config": {"frame_rate": 1e-30}})",
       "encoder_config.frame_rate"},
      {R"({"decoder_config": {}, "encoder_config": {"rope_theta": 0.5}})",
       "encoder_config.rope_theta"},
      {R"({"decoder_config": {}, "encoder_config": {"rope_theta": 1e30}})",
       "encoder_config.rope_theta"},
      {R"({"decoder_config": {}, "encoder_config": {"dilation_growth_rate": 0}})",
       "encoder_config.dilation_growth_rate"},
      {R"({"decoder_config": {}, "encoder_config":
          {"dilation_growth_rate": 2, "num_residual_layers": 1000000000000}})",
       "encoder_config"},
      {R"({"decoder_config": {}, "encoder_config": {"upsampling_ratios":
          [1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,
           1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}})",
       "encoder_config"},
      {R"({"decoder_config": {}, "encoder_config": {"sampling_rate": 0}})",
       "encoder_config.sampling_rate"},
  };
  // Where a result of several values is at fault, the path names the section instead of a field,
  // as for 2^32 * 2^32 or for 2 raised to 1000000000000 layers. The long list of ones has a
  // product of 1, so it is its length that is refused.
  for (const auto &c : cases) {
    const ConfigurationError error = thrown([&] { read(c.text).validate(); }, c.text);
    EXPECT_EQ(error.kind(), ConfigurationError::Kind::invalidValue) << c.text;
    EXPECT_EQ(error.keyPath(), c.keyPath) << c.text << ": " << error.what();
  }
}

} // namespace
