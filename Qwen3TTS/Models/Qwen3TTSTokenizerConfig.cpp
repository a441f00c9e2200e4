/*
 * Reads the settings of a speech codec from JSON into plain structs, then checks them in separate
 * later passes. fromFile and fromJsonText both hand their parsed input to fromJson, which fills
 * the top-level numbers and has decodeDecoder and decodeEncoder fill the nested sections. Reading
 * does not judge ranges, so callers run validate() next; it tests limits, divisibility and
 * products that must fit 64 bits. checkSizes() comes last and compares the numbers with a
 * checkpoint's tensors, dividing and dereferencing on the strength of what validate() has
 * established.
 */
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"

#include "Qwen3TTS/Models/CheckpointSizeCheck.h"
#include "Qwen3TTS/Models/ConfigReader.h"
#include "Qwen3TTS/Models/ConfigValidator.h"
#include "Qwen3TTS/Models/ConfigurationError.h"

#include <charconv>
#include <cmath>
#include <string>

namespace qwen3tts {

namespace {

// A default-constructed instance supplies the fallbacks, so the member initialisers in the struct
// are the single place where defaults live. A new field needs an initialiser there and a line
// here, or its key is silently ignored.
Qwen3TTSTokenizerDecoderConfig decodeDecoder(const ConfigReader &reader) {
  const Qwen3TTSTokenizerDecoderConfig defaults;
  Qwen3TTSTokenizerDecoderConfig config;
  config.latentDim = reader.integer("latent_dim", defaults.latentDim);
  config.codebookDim = reader.integer("codebook_dim", defaults.codebookDim);
  config.codebookSize = reader.integer("codebook_size", defaults.codebookSize);
  config.decoderDim = reader.integer("decoder_dim", defaults.decoderDim);
  config.hiddenSize = reader.integer("hidden_size", defaults.hiddenSize);
  config.intermediateSize = reader.integer("intermediate_size", defaults.intermediateSize);
  config.numHiddenLayers = reader.integer("num_hidden_layers", defaults.numHiddenLayers);
  config.numAttentionHeads = reader.integer("num_attention_heads", defaults.numAttentionHeads);
  config.numKeyValueHeads = reader.integer("num_key_value_heads", defaults.numKeyValueHeads);
  config.headDim = reader.integer("head_dim", defaults.headDim);
  config.rmsNormEps = reader.number("rms_norm_eps", defaults.rmsNormEps);
  config.ropeTheta = reader.number("rope_theta", defaults.ropeTheta);
  config.maxPositionEmbeddings =
      reader.integer("max_position_embeddings", defaults.maxPositionEmbeddings);
  config.slidingWindow = reader.integer("sliding_window", defaults.slidingWindow);
  config.numQuantizers = reader.integer("num_quantizers", defaults.numQuantizers);
  config.numSemanticQuantizers =
      reader.integer("num_semantic_quantizers", defaults.numSemanticQuantizers);
  config.semanticCodebookSize =
      reader.integer("semantic_codebook_size", defaults.semanticCodebookSize);
  config.upsampleRates = reader.integers("upsample_rates", defaults.upsampleRates);
  config.upsamplingRatios = reader.integers("upsampling_ratios", defaults.upsamplingRatios);
  config.vectorQuantizationHiddenDimension = reader.integer(
      "vector_quantization_hidden_dimension", defaults.vectorQuantizationHiddenDimension);
  config.layerScaleInitialScale =
      reader.number("layer_scale_initial_scale", defaults.layerScaleInitialScale);
  return config;
}

// Works like decodeDecoder but with the encoder's own defaults. Some keys occur in both sections
// with different fallbacks: codebook_dim falls back to 256 here and to 512 in the decoder,
// sliding_window to 250 here and to 72 there.
Qwen3TTSTokenizerEncoderConfig decodeEncoder(const ConfigReader &reader) {
  const Qwen3TTSTokenizerEncoderConfig defaults;
  Qwen3TTSTokenizerEncoderConfig config;
  config.frameRate = reader.number("frame_rate", defaults.frameRate);
  config.audioChannels = reader.integer("audio_channels", defaults.audioChannels);
  config.codebookDim = reader.integer("codebook_dim", defaults.codebookDim);
  config.codebookSize = reader.integer("codebook_size", defaults.codebookSize);
  config.compress = reader.integer("compress", defaults.compress);
  config.dilationGrowthRate = reader.integer("dilation_growth_rate", defaults.dilationGrowthRate);
  config.headDim = reader.integer("head_dim", defaults.headDim);
  config.hiddenSize = reader.integer("hidden_size", defaults.hiddenSize);
  config.intermediateSize = reader.integer("intermediate_size", defaults.intermediateSize);
  config.kernelSize = reader.integer("kernel_size", defaults.kernelSize);
  config.lastKernelSize = reader.integer("last_kernel_size", defaults.lastKernelSize);
  config.layerScaleInitialScale =
      reader.number("layer_scale_initial_scale", defaults.layerScaleInitialScale);
  config.maxPositionEmbeddings =
      reader.integer("max_position_embeddings", defaults.maxPositionEmbeddings);
  config.numAttentionHeads = reader.integer("num_attention_heads", defaults.numAttentionHeads);
  config.numFilters = reader.integer("num_filters", defaults.numFilters);
  config.numHiddenLayers = reader.integer("num_hidden_layers", defaults.numHiddenLayers);
  config.numKeyValueHeads = reader.integer("num_key_value_heads", defaults.numKeyValueHeads);
  config.numQuantizers = reader.integer("num_quantizers", defaults.numQuantizers);
  config.numResidualLayers = reader.integer("num_residual_layers", defaults.numResidualLayers);
  config.residualKernelSize = reader.integer("residual_kernel_size", defaults.residualKernelSize);
  config.ropeTheta = reader.number("rope_theta", defaults.ropeTheta);
  config.samplingRate = reader.integer("sampling_rate", defaults.samplingRate);
  config.slidingWindow = reader.integer("sliding_window", defaults.slidingWindow);
  config.upsamplingRatios = reader.integers("upsampling_ratios", defaults.upsamplingRatios);
  config.useCausalConv = reader.boolean("use_causal_conv", defaults.useCausalConv);
  config.useConvShortcut = reader.boolean("use_conv_shortcut", defaults.useConvShortcut);
  return config;
}

// Gives the shortest text that reads back as the same float, so an error message shows 12.5 as
// "12.5" and does not flatten a tiny value to zero, as the six fixed decimals of std::to_string
// would.
std::string formatFloat(float value) {
  char buffer[32];
  // std::to_chars writes no terminating null; result.ptr marks the end of the text. The shortest
  // form of a float fits well within 32 characters.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

} // namespace

std::int64_t Qwen3TTSTokenizerDecoderConfig::totalUpsample() const {
  // Joins both lists in a copy so that one checked product covers them and the config stays
  // unchanged. With the defaults, 8 * 5 * 4 * 3 = 480 times 2 * 2 = 4 gives 1920, equal to the
  // default of decode_upsample_rate.
  std::vector<std::int64_t> factors = upsampleRates;
  factors.insert(factors.end(), upsamplingRatios.begin(), upsamplingRatios.end());
  return ConfigValidator("decoder_config")
      .product("the product of upsample_rates and upsampling_ratios", factors);
}

// Goes from single values to combinations. The sign and minimum checks come first because the
// later steps take remainders, index lists and multiply on the assumption that they hold.
void Qwen3TTSTokenizerDecoderConfig::validate() const {
  const ConfigValidator check("decoder_config");
  check.positive("latent_dim", latentDim);
  check.positive("codebook_size", codebookSize);
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("num_hidden_layers", numHiddenLayers);
  check.positive("num_attention_heads", numAttentionHeads);
  check.positive("num_key_value_heads", numKeyValueHeads);
  check.positive("head_dim", headDim);
  check.positive("num_quantizers", numQuantizers);
  check.positive("semantic_codebook_size", semanticCodebookSize);
  // A codebook_dim of 2 leaves a half of 1; a value of 1 would leave 0 in integer division.
  check.atLeast("codebook_dim", codebookDim, 2, "the quantizers work at half of it");
  // From 16 the widths run 16, 8, 4, 2 and end at 1. From 15, integer halving gives 15, 7, 3, 1
  // and then 0, which would leave the last block without output channels.
  check.atLeast("decoder_dim", decoderDim, 16, "four blocks halve it");
  check.atLeast("num_semantic_quantizers", numSemanticQuantizers, 1,
                "the semantic codebook is decoded first");
  // Equal counts are allowed and leave no further quantizers. A larger semantic count would turn
  // the difference that checkSizes() takes between the two negative.
  if (numSemanticQuantizers > numQuantizers) {
    check.fail("num_semantic_quantizers", "must not exceed num_quantizers (" +
                                              std::to_string(numQuantizers) + "), got " +
                                              std::to_string(numSemanticQuantizers));
  }
  check.multipleOf("num_attention_heads", numAttentionHeads, "num_key_value_heads",
                   numKeyValueHeads);
  // Must precede the block loop below, which reads upsampleRates[0] to upsampleRates[3] without a
  // bounds check.
  check.minimumLength("upsample_rates", upsampleRates.size(), 4); // one per decoder block
  check.positiveEntries("upsample_rates", upsampleRates, upsampleRates.size());
  check.positiveEntries("upsampling_ratios", upsamplingRatios, upsamplingRatios.size());
  // Called for its overflow check alone; the result is not needed here.
  totalUpsample();

  // The results of these products are dropped as well. Each call refuses sizes that are acceptable
  // one by one but overflow 64 bits when multiplied together.
  check.product("codebook_size * codebook_dim", {codebookSize, codebookDim});
  check.product("semantic_codebook_size * codebook_dim", {semanticCodebookSize, codebookDim});
  check.product("latent_dim * 3 * codebook_dim", {latentDim, 3, codebookDim});
  check.product("latent_dim * hidden_size", {latentDim, hiddenSize});
  check.product("num_attention_heads * head_dim * hidden_size",
                {numAttentionHeads, headDim, hiddenSize});
  check.product("intermediate_size * hidden_size", {intermediateSize, hiddenSize});
  check.product("4 * latent_dim * latent_dim", {4, latentDim, latentDim});
  // The index goes into the label so that the error points at the offending list entry. With the
  // defaults each entry gives 1024 * 2 * 1024 = 2097152.
  for (std::size_t s = 0; s < upsamplingRatios.size(); ++s) {
    check.product("latent_dim * upsampling_ratios[" + std::to_string(s) + "] * latent_dim",
                  {latentDim, upsamplingRatios[s], latentDim});
  }
  check.product("decoder_dim * 7 * latent_dim", {decoderDim, 7, latentDim});
  for (std::size_t block = 0; block < 4; ++block) {
    // Each block takes half the channels of the one before: 1536, 768, 384 and 192 with the
    // default. The product multiplies the outgoing width, twice the rate and the incoming width,
    // so block 0 gives 768 * 2 * 8 * 1536 = 18874368.
    const std::int64_t in = decoderDim >> block;
    check.product("decoder block " + std::to_string(block) + " upsampling kernel",
                  {in / 2, 2, upsampleRates[block], in});
  }
  check.product("decoder_dim * 7 * decoder_dim", {decoderDim, 7, decoderDim});
}

// The positive checks must stay ahead of the rest, because the head counts, compress and the
// product of the ratios serve as divisors further down. Two float settings, frame_rate and
// rope_theta, also get range checks because integers are derived from them.
void Qwen3TTSTokenizerEncoderConfig::validate() const {
  const ConfigValidator check("encoder_config");
  check.positive("audio_channels", audioChannels);
  check.positive("codebook_dim", codebookDim);
  check.positive("codebook_size", codebookSize);
  check.positive("compress", compress);
  check.positive("dilation_growth_rate", dilationGrowthRate);
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("kernel_size", kernelSize);
  check.positive("last_kernel_size", lastKernelSize);
  check.positive("num_attention_heads", numAttentionHeads);
  check.positive("num_filters", numFilters);
  check.positive("num_hidden_layers", numHiddenLayers);
  check.positive("num_key_value_heads", numKeyValueHeads);
  check.positive("num_residual_layers", numResidualLayers);
  check.positive("residual_kernel_size", residualKernelSize);
  check.positive("sampling_rate", samplingRate);
  check.atLeast("num_quantizers", numQuantizers, 16, "a codec frame takes the first 16 codebooks");
  check.positiveEntries("upsampling_ratios", upsamplingRatios, upsamplingRatios.size());
  // The negated comparison makes NaN fail too, which frameRate <= 0.0f would let through. An
  // infinite rate passes here but yields a stride of 0 and is refused below.
  if (!(frameRate > 0.0f)) {
    check.fail("frame_rate", "must be positive, got " + formatFloat(frameRate));
  }
  // Taken as a whole number for the rotary base.
  if (!(ropeTheta >= 1.0f && ropeTheta < 9.2233720e18f)) {
    // The literal 9.2233720e18f rounds to exactly 2^63 as a float, so an accepted value fits a
    // signed 64-bit integer. NaN and infinity fail the comparisons.
    check.fail("rope_theta", "must be at least 1 and below 2^63, got " + formatFloat(ropeTheta));
  }
  // The first stage is the narrowest, with num_filters channels, so testing it covers the wider
  // ones after it. The defaults narrow it to 64 / 2 = 32 channels; a compress of 65 would give 0.
  if (compress > numFilters) { // the residual units would narrow to no channels
    check.fail("compress", "must not exceed num_filters (" + std::to_string(numFilters) +
                               "), got " + std::to_string(compress));
  }
  check.multipleOf("num_attention_heads", numAttentionHeads, "num_key_value_heads",
                   numKeyValueHeads);
  // Must precede the parity test, which needs an exact quotient. The defaults give 512 / 8 = 64
  // per head, which is even.
  check.multipleOf("hidden_size", hiddenSize, "num_attention_heads", numAttentionHeads);
  if ((hiddenSize / numAttentionHeads) % 2 != 0) { // the rotary embedding turns pairs of halves
    check.fail("hidden_size", "hidden_size / num_attention_heads must be even, got " +
                                  std::to_string(hiddenSize / numAttentionHeads));
  }

  // The defaults give 8 * 6 * 5 * 4 = 960 samples per step. Positive entries keep the product at 1
  // or more, and an empty list gives 1, so the division below has no zero divisor here.
  const std::int64_t framesPerHop =
      check.product("the product of upsampling_ratios", upsamplingRatios);
  // With the defaults the convolutional layers leave 24000 / 960 = 25 steps per second, and
  // dividing by the frame rate of 12.5 gives a remaining stride of 2.
  const float stride =
      static_cast<float>(samplingRate) / static_cast<float>(framesPerHop) / frameRate;
  // A stride below 1 would truncate to 0, and converting a float too large for std::int64_t is
  // undefined behaviour, so both ends are refused before the cast below. NaN fails here too.
  if (!(stride >= 1.0f && stride < 4.6116860e18f)) {
    check.fail("frame_rate", "sampling_rate / product of upsampling_ratios / frame_rate must "
                             "give a downsample stride from 1 to 2^62, got " +
                                 formatFloat(stride));
  }
  // The cast drops any fraction, so a stride of 2.5 counts as 2. The defaults give 512 * 2 * 2 *
  // 512 = 1048576.
  check.product("hidden_size * 2 * downsample stride * hidden_size",
                {hiddenSize, 2, static_cast<std::int64_t>(stride), hiddenSize});

  check.product("num_filters * kernel_size * audio_channels",
                {numFilters, kernelSize, audioChannels});
  // Tracks the channel count, which doubles per layer: 64, 128, 256, 512, and 1024 after the
  // default four ratios. Doubling through product() also refuses a config for which nfilters <<
  // ratios.size() in the SeanetEncoder constructor would overflow.
  std::int64_t width = numFilters;
  for (std::size_t i = 0; i < upsamplingRatios.size(); ++i) {
    const std::string layer = "convolutional encoder layer " + std::to_string(i);
    check.product(layer + " residual kernel", {width / compress, residualKernelSize, width});
    // Checked even when use_conv_shortcut is false, so that flag does not change which sizes are
    // accepted.
    check.product(layer + " shortcut", {width, width});
    check.product(layer + " downsampling kernel", {4, width, upsamplingRatios[i], width});
    width = check.product("num_filters * 2^" + std::to_string(i + 1), {width, 2});
  }
  // By now width is the channel count that the final convolution receives. The defaults give 512 *
  // 3 * 1024 = 1572864.
  check.product("hidden_size * last_kernel_size * num_filters * 2^layers",
                {hiddenSize, lastKernelSize, width});
  // A growth rate of 1 keeps the dilation at 1 throughout, so there is nothing to check, however
  // large num_residual_layers is. From 2 upwards the power overflows 64 bits within 63 rounds, and
  // the throw ends the loop.
  if (dilationGrowthRate > 1) {
    std::int64_t dilation = 1;
    for (std::int64_t j = 1; j < numResidualLayers; ++j) {
      dilation = check.product("dilation_growth_rate^" + std::to_string(j),
                               {dilation, dilationGrowthRate});
      // An upper bound for the dilated extent (ksize - 1) * dilation + 1 that
      // StreamableConv1d::padding computes: kernel 3 with dilation 4 spans 9 steps, and the
      // product is 12.
      check.product("residual_kernel_size * dilation_growth_rate^" + std::to_string(j),
                    {residualKernelSize, dilation});
    }
  }
  check.product("hidden_size * hidden_size", {hiddenSize, hiddenSize});
  check.product("intermediate_size * hidden_size", {intermediateSize, hiddenSize});
  check.product("codebook_size * codebook_dim", {codebookSize, codebookDim});
  check.product("codebook_dim * hidden_size", {codebookDim, hiddenSize});
}

// The sections are stored in optionals, so a missing section stays distinct from one made up of
// defaults. validate() relies on this to refuse a missing decoder while accepting a missing
// encoder.
Qwen3TTSTokenizerConfig Qwen3TTSTokenizerConfig::fromJson(const nlohmann::json &topLevel) {
  const ConfigReader reader(topLevel, "");
  const Qwen3TTSTokenizerConfig defaults;
  Qwen3TTSTokenizerConfig config;
  config.encoderValidNumQuantizers =
      reader.integer("encoder_valid_num_quantizers", defaults.encoderValidNumQuantizers);
  config.inputSampleRate = reader.integer("input_sample_rate", defaults.inputSampleRate);
  config.outputSampleRate = reader.integer("output_sample_rate", defaults.outputSampleRate);
  config.decodeUpsampleRate = reader.integer("decode_upsample_rate", defaults.decodeUpsampleRate);
  config.encodeDownsampleRate =
      reader.integer("encode_downsample_rate", defaults.encodeDownsampleRate);
  config.decoderConfig = reader.section("decoder_config", decodeDecoder);
  config.encoderConfig = reader.section("encoder_config", decodeEncoder);
  return config;
}

Qwen3TTSTokenizerConfig Qwen3TTSTokenizerConfig::fromJsonText(std::string_view text) {
  return fromJson(parseConfigText(text));
}

Qwen3TTSTokenizerConfig Qwen3TTSTokenizerConfig::fromFile(const std::filesystem::path &path) {
  return fromJson(readConfigFile(path));
}

// Layer 0 stands in for the whole transformer where widths are compared; the number of layers is
// compared separately.
void Qwen3TTSTokenizerDecoderConfig::checkSizes(const nd::ArrayMap &weights) const {
  const CheckpointSizeCheck check(weights, "decoder_config", "decoder.");
  if (!check.holdsSection()) {
    return;
  }
  check.count("num_hidden_layers", numHiddenLayers, "pre_transformer.layers");
  check.count("num_semantic_quantizers", numSemanticQuantizers, "quantizer.rvq_first.vq.layers");
  // The semantic quantizers are counted under rvq_first, so the defaults expect 16 - 1 = 15 here.
  // validate() has ruled out a negative difference.
  check.count("num_quantizers", numQuantizers - numSemanticQuantizers,
              "quantizer.rvq_rest.vq.layers");
  check.count("upsampling_ratios", static_cast<std::int64_t>(upsamplingRatios.size()), "upsample");
  check.size("latent_dim", latentDim, "pre_conv.conv.bias");
  check.size("decoder_dim", decoderDim, "decoder.initConv.conv.bias");
  check.size("intermediate_size", intermediateSize,
             "pre_transformer.layers.0.mlp.gate_proj.weight");
  // The head width is passed by itself because it is independent of hidden_size in this section:
  // the defaults have 16 * 64 = 1024 across the heads against a hidden size of 512.
  check.decoderLayer("pre_transformer.layers.0.", hiddenSize, numAttentionHeads, numKeyValueHeads,
                     headDim);
}

void Qwen3TTSTokenizerEncoderConfig::checkSizes(const nd::ArrayMap &weights) const {
  const CheckpointSizeCheck check(weights, "encoder_config", "encoder.");
  if (!check.holdsSection()) {
    return;
  }
  check.count("num_hidden_layers", numHiddenLayers, "encoder_transformer.transformer.layers");
  // One quantizer is taken to sit outside rvq_rest, so the default of 32 expects 31 here. Unlike
  // the decoder, this section has no key for the number of semantic quantizers.
  check.count("num_quantizers", numQuantizers - 1, "quantizer.rvq_rest.vq.layers");
  check.count("upsampling_ratios", static_cast<std::int64_t>(upsamplingRatios.size()),
              "encoder.layers");
  check.count("num_residual_layers", numResidualLayers, "encoder.layers.0.residuals");
  check.size("num_filters", numFilters, "encoder.init_conv1d.conv.conv.bias");
  check.size("hidden_size", hiddenSize, "encoder_transformer.transformer.layers.0.norm1.weight");
  check.size("intermediate_size", intermediateSize,
             "encoder_transformer.transformer.layers.0.gating.linear1.weight");
  // The head width comes from hidden_size / num_attention_heads, not from headDim. The defaults
  // give 8 * (512 / 8) = 512. The division needs the nonzero head count that validate() enforces,
  // and the last argument spells out the formula behind the expected number.
  check.size("num_key_value_heads", numKeyValueHeads * (hiddenSize / numAttentionHeads),
             "encoder_transformer.transformer.layers.0.self_attn.k_proj.weight", 0,
             "num_key_value_heads * hidden_size / num_attention_heads");
}

void Qwen3TTSTokenizerConfig::checkSizes(const nd::ArrayMap &weights) const {
  // Dereferences the optional without a test, which is undefined when it is empty. validate() must
  // have succeeded first, since it throws when the decoder section is missing.
  decoderConfig->checkSizes(weights);
  if (encoderConfig) {
    encoderConfig->checkSizes(weights);
  }
}

void Qwen3TTSTokenizerConfig::validate() const {
  // Has to come before decoderConfig->validate() below, which dereferences the optional.
  if (!decoderConfig) {
    throw ConfigurationError(ConfigurationError::Kind::invalidValue, "",
                             "Decoder config is required");
  }
  const ConfigValidator check("");
  check.positive("encoder_valid_num_quantizers", encoderValidNumQuantizers);
  check.positive("input_sample_rate", inputSampleRate);
  check.positive("output_sample_rate", outputSampleRate);
  check.positive("decode_upsample_rate", decodeUpsampleRate);
  check.positive("encode_downsample_rate", encodeDownsampleRate);
  decoderConfig->validate();
  // A configuration without an encoder section is still accepted.
  if (encoderConfig) {
    encoderConfig->validate();
  }
}

} // namespace qwen3tts
