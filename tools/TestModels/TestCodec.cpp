/*
 * Builds small speech-codec checkpoints with random but repeatable weights. A configuration takes
 * two paths: codecConfigJson turns it into JSON sections, and the two checkpoint functions pass a
 * StoredWriter through helpers that each add one part of the network under the stored key names
 * and layouts. writeTestCodec joins both paths on disk. Drawn values come from one stream per seed
 * and key, so the order in which the helpers run does not change them. randomCodecParameters
 * bypasses the stored layout and draws for the parameter tree of a live module instead.
 */
#include "tools/TestModels/TestCodec.h"

#include "Array/Ops.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvoro::testmodels {
namespace {

using qwen3tts::Qwen3TTSTokenizerConfig;
using qwen3tts::Qwen3TTSTokenizerDecoderConfig;
using qwen3tts::Qwen3TTSTokenizerEncoderConfig;

// splitmix64: small and the same everywhere (the standard distributions are not).
std::uint64_t nextRandom(std::uint64_t &state) {
  // The state advances through the reference, so successive calls with the same variable walk
  // along one stream; unsigned overflow wraps by definition and is part of the generator.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t nameHash(const std::string &text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL; // FNV-1a
  for (const char c : text) {
    // The cast makes bytes above 127 hash alike whether char is signed or not; a sign-extended
    // char would flip the upper bits of the hash and change the stream on some platforms.
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  return hash;
}

// Uniform in [centre − spread, centre + spread], one stream per (seed, name), so adding a tensor
// changes no other.
nd::Array uniform(const nd::Shape &shape, std::uint64_t seed, const std::string &name, float spread,
                  float centre = 0.0f) {
  // The state depends on nothing but the seed and the name, so drawing the same key twice repeats
  // the same values, and renaming a key changes them.
  std::uint64_t state = seed ^ nameHash(name);
  std::vector<float> values(static_cast<std::size_t>(nd::elementCount(shape)));
  for (float &value : values) {
    // The top 53 bits fill a double's significand exactly, which gives a multiple of 2^-53 in [0,
    // 1). With centre 1 and spread 0.5, a unit of 0 becomes 0.5, 0.5 becomes 1.0 and 0.75 becomes
    // 1.25.
    const double unit = static_cast<double>(nextRandom(state) >> 11) * 0x1.0p-53;
    value = centre + spread * static_cast<float>(2.0 * unit - 1.0);
  }
  return nd::array(values, shape);
}

// A sum of n independent terms of order one grows like sqrt(n), so a spread of 1/sqrt(n) keeps a
// layer's output at a size that does not depend on its width. An input width of 64 gives 0.125.
// The width must be positive.
float fanInSpread(std::int64_t fanIn) {
  return 1.0f / std::sqrt(static_cast<float>(fanIn));
}

// Adds the tensors of a training-layout checkpoint.
class StoredWriter {
public:
  StoredWriter(nd::ArrayMap &weights, std::uint64_t seed)
      : weights_(weights)
      , seed_(seed) {}

  // The key names both the entry and its random stream. Adding a key again replaces the earlier
  // array.
  void add(const std::string &key, const nd::Shape &shape, float spread, float centre = 0.0f) {
    weights_[key] = uniform(shape, seed_, key, spread, centre);
  }
  // Kernel [out, in, kernel] and bias.
  void conv(const std::string &key, std::int64_t in, std::int64_t out, std::int64_t kernel,
            float gain = 1.0f) {
    // Each output sample sums over the input channels and the kernel positions, so both count as
    // fan-in: 16 channels with kernel 3 give 48 inputs and a spread of about 0.144. The gain
    // scales the kernel but not the bias.
    add(key + ".weight", {out, in, kernel}, gain * fanInSpread(in * kernel));
    add(key + ".bias", {out}, 0.05f);
  }
  // Kernel [in, out, kernel] and bias.
  void transposedConv(const std::string &key, std::int64_t in, std::int64_t out,
                      std::int64_t kernel, std::int64_t stride) {
    // In a transposed convolution about kernel / stride kernel positions overlap at one output
    // sample, so the fan-in is smaller than in * kernel. With 1040 channels, kernel 4 and stride 2
    // it is 2080. The product comes first, so the integer division does not drop a fraction of
    // kernel / stride.
    add(key + ".weight", {in, out, kernel}, fanInSpread(in * kernel / stride));
    add(key + ".bias", {out}, 0.05f);
  }
  void linear(const std::string &key, std::int64_t in, std::int64_t out, bool bias) {
    // The matrix is stored as [out, in], so the input width that sets the spread is the second
    // dimension.
    add(key + ".weight", {out, in}, fanInSpread(in));
    if (bias) {
      add(key + ".bias", {out}, 0.05f);
    }
  }
  // Stores an array the caller has already computed, for tensors that are not a plain uniform
  // draw; such callers take the seed from seed() to stay on the same per-key streams.
  void put(const std::string &key, const nd::Array &value) { weights_[key] = value; }
  std::uint64_t seed() const { return seed_; }
  void snake(const std::string &key, std::int64_t channels) {
    add(key + ".alpha", {channels}, 0.5f);
    add(key + ".beta", {channels}, 0.5f);
  }
  // Running sums of `rows` entries; the first entry was never used, so the loader clips it.
  void codebook(const std::string &key, std::int64_t rows, std::int64_t dims) {
    add(key + "._codebook.embedding_sum", {rows, dims}, 1.0f);
    // Usage lies between 0.5 and 1.5 before entry 0 is cleared, so the remaining sums divide by a
    // value well away from zero and the resulting vectors stay within a factor of two of the
    // stored sums.
    nd::Array usage = uniform({rows}, seed_, key + "._codebook.cluster_usage", 0.5f, 1.0f);
    usage.mutableData<float>()[0] = 0.0f;
    weights_[key + "._codebook.cluster_usage"] = usage;
  }

private:
  // Held by reference, so the map must outlive the writer; the helpers all fill this one map.
  nd::ArrayMap &weights_;
  std::uint64_t seed_;
};

void addQuantizer(StoredWriter &write, const std::string &key, std::int64_t layers,
                  std::int64_t dimension, std::int64_t rows) {
  // The codebooks work at half the quantizer's outer width, with kernel-1 projections without bias
  // leading in and out. A dimension of 16 gives vectors of 8 values, so the dimension should be
  // even.
  const std::int64_t inner = dimension / 2;
  write.add(key + ".input_proj.weight", {inner, dimension, 1}, fanInSpread(dimension));
  write.add(key + ".output_proj.weight", {dimension, inner, 1}, fanInSpread(inner));
  for (std::int64_t i = 0; i < layers; ++i) {
    write.codebook(key + ".vq.layers." + std::to_string(i), rows, inner);
  }
}

void addTransformer(StoredWriter &write, const Qwen3TTSTokenizerDecoderConfig &config) {
  const std::string key = "decoder.pre_transformer";
  const std::int64_t hidden = config.hiddenSize;
  write.linear(key + ".input_proj", config.latentDim, hidden, true);
  write.linear(key + ".output_proj", hidden, config.latentDim, true);
  write.add(key + ".norm.weight", {hidden}, 0.1f, 1.0f);
  for (std::int64_t l = 0; l < config.numHiddenLayers; ++l) {
    const std::string layer = key + ".layers." + std::to_string(l);
    // The attention width comes from the head count and head size rather than from the hidden
    // size, and o_proj leads back to it. Four heads of 8 give 32 query values, while two key/value
    // heads give 16, so each key/value head serves two query heads.
    const std::int64_t queries = config.numAttentionHeads * config.headDim;
    const std::int64_t keys = config.numKeyValueHeads * config.headDim;
    write.linear(layer + ".self_attn.q_proj", hidden, queries, false);
    write.linear(layer + ".self_attn.k_proj", hidden, keys, false);
    write.linear(layer + ".self_attn.v_proj", hidden, keys, false);
    write.linear(layer + ".self_attn.o_proj", queries, hidden, false);
    write.linear(layer + ".mlp.gate_proj", hidden, config.intermediateSize, false);
    write.linear(layer + ".mlp.up_proj", hidden, config.intermediateSize, false);
    write.linear(layer + ".mlp.down_proj", config.intermediateSize, hidden, false);
    write.add(layer + ".input_layernorm.weight", {hidden}, 0.1f, 1.0f);
    write.add(layer + ".post_attention_layernorm.weight", {hidden}, 0.1f, 1.0f);
    // Layer scales are drawn between 0.1 and 0.3, so each residual branch adds a modest share to
    // its input and the signal does not grow quickly with depth.
    write.add(layer + ".self_attn_layer_scale.scale", {hidden}, 0.1f, 0.2f);
    write.add(layer + ".mlp_layer_scale.scale", {hidden}, 0.1f, 0.2f);
  }
}

void addUpsampleStages(StoredWriter &write, const Qwen3TTSTokenizerDecoderConfig &config) {
  const std::int64_t dim = config.latentDim;
  for (std::size_t s = 0; s < config.upsamplingRatios.size(); ++s) {
    const std::string stage = "decoder.upsample." + std::to_string(s);
    const std::int64_t ratio = config.upsamplingRatios[s];
    // The kernel is as long as the stride, so neighbouring kernel positions do not overlap and the
    // fan-in is just the channel count. The channel count stays at latentDim through these stages.
    write.transposedConv(stage + ".0.conv", dim, dim, ratio, ratio);
    // The depthwise kernel has one input channel per group, hence the 1 in its shape and a fan-in
    // of 7 instead of 7 * dim.
    write.add(stage + ".1.dwconv.conv.weight", {dim, 1, 7}, fanInSpread(7));
    write.add(stage + ".1.dwconv.conv.bias", {dim}, 0.05f);
    write.add(stage + ".1.norm.weight", {dim}, 0.1f, 1.0f);
    write.add(stage + ".1.norm.bias", {dim}, 0.05f);
    write.linear(stage + ".1.pwconv1", dim, 4 * dim, true);
    write.linear(stage + ".1.pwconv2", 4 * dim, dim, true);
    write.add(stage + ".1.gamma", {dim}, 0.1f, 0.2f);
  }
}

void addMainDecoder(StoredWriter &write, const Qwen3TTSTokenizerDecoderConfig &config) {
  write.conv("decoder.decoder.0.conv", config.latentDim, config.decoderDim, 7);
  // There are four blocks whatever the configuration says, so upsampleRates needs at least four
  // entries. Each block halves the channels: a decoderDim of 1040 runs through 520, 260 and 130 to
  // 65. A decoderDim divisible by 16 keeps these halvings exact.
  for (std::size_t b = 0; b < 4; ++b) {
    const std::string block = "decoder.decoder." + std::to_string(b + 1) + ".block.";
    const std::int64_t in = config.decoderDim >> b;
    const std::int64_t out = config.decoderDim >> (b + 1);
    const std::int64_t rate = config.upsampleRates[b];
    write.snake(block + "0", in);
    write.transposedConv(block + "1.conv", in, out, 2 * rate, rate);
    // Inside a block, index 0 is the activation and 1 the upsampling convolution, so the three
    // residual units take indices 2 to 4. They work at the block's output width.
    for (int unit = 2; unit <= 4; ++unit) {
      const std::string residual = block + std::to_string(unit);
      write.snake(residual + ".act1", out);
      write.conv(residual + ".conv1.conv", out, out, 7);
      write.snake(residual + ".act2", out);
      write.conv(residual + ".conv2.conv", out, out, 1);
    }
  }
  write.snake("decoder.decoder.5", config.decoderDim / 16);
  // Half the usual spread on the last kernel keeps the single output channel lower in amplitude.
  // Its input width, decoderDim / 16, has to equal the output width of the fourth block.
  write.conv("decoder.decoder.6.conv", config.decoderDim / 16, 1, 7, 0.5f);
}

// The convolutional encoder as the training code numbers it: layers.0 the first convolution,
// then per stage a residual unit (its convolutions at block.1 and block.3, activations between)
// and, after an activation, the strided convolution; the last convolution after a final
// activation.
void addSeanetEncoder(StoredWriter &write, const Qwen3TTSTokenizerEncoderConfig &config) {
  const std::string key = "encoder.encoder.layers.";
  write.conv(key + "0.conv", config.audioChannels, config.numFilters, config.kernelSize);
  std::int64_t dim = config.numFilters;
  int index = 1;
  // The ratios are listed in the upsampling direction, so the encoder walks them from last to
  // first. With ratios {8, 4}, the first strided convolution would have stride 4 and kernel 8.
  for (auto ratio = config.upsamplingRatios.rbegin(); ratio != config.upsamplingRatios.rend();
       ++ratio) {
    const std::string unit = key + std::to_string(index) + ".block.";
    write.conv(unit + "1.conv", dim, dim / config.compress, config.residualKernelSize);
    write.conv(unit + "3.conv", dim / config.compress, dim, 1);
    // Each stage takes three layer numbers: the residual unit at index, an activation without
    // weights at index + 1 and the strided convolution at index + 2. Four stages put the units at
    // 1, 4, 7 and 10 and the strided convolutions at 3, 6, 9 and 12.
    write.conv(key + std::to_string(index + 2) + ".conv", dim, 2 * dim, 2 * *ratio);
    dim *= 2;
    index += 3;
  }
  // After four stages index is 13, the number of the final activation, so this convolution is
  // layer 14. It maps the doubled width, 64 when starting from 4 filters, to the transformer's
  // hidden size.
  write.conv(key + std::to_string(index + 1) + ".conv", dim, config.hiddenSize,
             config.lastKernelSize);
}

void addEncoderTransformer(StoredWriter &write, const Qwen3TTSTokenizerEncoderConfig &config) {
  const std::int64_t hidden = config.hiddenSize;
  // The division comes first and yields the head width: 32 / 4 * 2 = 16. The hidden size should be
  // a multiple of the head count.
  const std::int64_t keys = hidden / config.numAttentionHeads * config.numKeyValueHeads;
  for (std::int64_t l = 0; l < config.numHiddenLayers; ++l) {
    const std::string layer = "encoder.encoder_transformer.layers." + std::to_string(l);
    write.linear(layer + ".self_attn.q_proj", hidden, hidden, false);
    write.linear(layer + ".self_attn.k_proj", hidden, keys, false);
    write.linear(layer + ".self_attn.v_proj", hidden, keys, false);
    write.linear(layer + ".self_attn.o_proj", hidden, hidden, false);
    write.linear(layer + ".mlp.fc1", hidden, config.intermediateSize, false);
    write.linear(layer + ".mlp.fc2", config.intermediateSize, hidden, false);
    for (const char *norm : {".input_layernorm", ".post_attention_layernorm"}) {
      write.add(layer + norm + ".weight", {hidden}, 0.1f, 1.0f);
      write.add(layer + norm + ".bias", {hidden}, 0.05f);
    }
    write.add(layer + ".self_attn_layer_scale.scale", {hidden}, 0.1f, 0.2f);
    write.add(layer + ".mlp_layer_scale.scale", {hidden}, 0.1f, 0.2f);
  }
}

// Codebooks as running sums (`codebook.embed_sum`, `codebook.cluster_usage`, no usage of entry 0
// in each codebook) with the training code's `codebook.initialized` flag.
void addEncoderQuantizer(StoredWriter &write, const std::string &key, std::int64_t layers,
                         const Qwen3TTSTokenizerEncoderConfig &config) {
  const std::int64_t hidden = config.hiddenSize;
  // Unlike the decoder's quantizers, these hold vectors of the full codebookDim, not half of it.
  const std::int64_t dim = config.codebookDim;
  write.add(key + ".input_proj.weight", {dim, hidden, 1}, fanInSpread(hidden));
  write.add(key + ".output_proj.weight", {hidden, dim, 1}, fanInSpread(dim));
  for (std::int64_t i = 0; i < layers; ++i) {
    const std::string codebook = key + ".layers." + std::to_string(i) + ".codebook.";
    // Sums of usage · vector, so that the derived vectors have the spread of a projected latent
    // of these small weights (about 0.05), the unused one included.
    nd::Array usage =
        uniform({config.codebookSize}, write.seed(), codebook + "cluster_usage", 0.5f, 1.0f);
    usage.mutableData<float>()[0] = 0.0f;
    write.put(codebook + "cluster_usage", usage);
    const nd::Array vectors =
        uniform({config.codebookSize, dim}, write.seed(), codebook + "embed_sum", 0.05f);
    // The usage gains a trailing axis so that each row of vectors is multiplied by its own count.
    // A vector value of 0.04 with usage 1.2 is stored as 0.048, and dividing by 1.2 restores it.
    // Entry 0 uses the floor of 1e-5 in place of its zero, so its sum stays nonzero and division
    // by that same floor restores its vector as well.
    write.put(codebook + "embed_sum",
              nd::multiply(vectors, nd::expandDims(nd::maximum(usage, nd::Array(1e-5f)), 1)));
    write.put(codebook + "initialized", nd::ones({1}));
  }
}

nlohmann::json encoderJson(const Qwen3TTSTokenizerEncoderConfig &c) {
  return {
      {"frame_rate", c.frameRate},
      {"audio_channels", c.audioChannels},
      {"codebook_dim", c.codebookDim},
      {"codebook_size", c.codebookSize},
      {"compress", c.compress},
      {"dilation_growth_rate", c.dilationGrowthRate},
      {"head_dim", c.headDim},
      {"hidden_size", c.hiddenSize},
      {"intermediate_size", c.intermediateSize},
      {"kernel_size", c.kernelSize},
      {"last_kernel_size", c.lastKernelSize},
      {"layer_scale_initial_scale", c.layerScaleInitialScale},
      {"max_position_embeddings", c.maxPositionEmbeddings},
      {"num_attention_heads", c.numAttentionHeads},
      {"num_filters", c.numFilters},
      {"num_hidden_layers", c.numHiddenLayers},
      {"num_key_value_heads", c.numKeyValueHeads},
      {"num_quantizers", c.numQuantizers},
      {"num_residual_layers", c.numResidualLayers},
      {"residual_kernel_size", c.residualKernelSize},
      {"rope_theta", c.ropeTheta},
      {"sampling_rate", c.samplingRate},
      {"sliding_window", c.slidingWindow},
      {"upsampling_ratios", c.upsamplingRatios},
      {"use_causal_conv", c.useCausalConv},
      {"use_conv_shortcut", c.useConvShortcut},
  };
}

nlohmann::json decoderJson(const Qwen3TTSTokenizerDecoderConfig &c) {
  return {
      {"latent_dim", c.latentDim},
      {"codebook_dim", c.codebookDim},
      {"codebook_size", c.codebookSize},
      {"decoder_dim", c.decoderDim},
      {"hidden_size", c.hiddenSize},
      {"intermediate_size", c.intermediateSize},
      {"num_hidden_layers", c.numHiddenLayers},
      {"num_attention_heads", c.numAttentionHeads},
      {"num_key_value_heads", c.numKeyValueHeads},
      {"head_dim", c.headDim},
      {"rms_norm_eps", c.rmsNormEps},
      {"rope_theta", c.ropeTheta},
      {"max_position_embeddings", c.maxPositionEmbeddings},
      {"sliding_window", c.slidingWindow},
      {"num_quantizers", c.numQuantizers},
      {"num_semantic_quantizers", c.numSemanticQuantizers},
      {"semantic_codebook_size", c.semanticCodebookSize},
      {"upsample_rates", c.upsampleRates},
      {"upsampling_ratios", c.upsamplingRatios},
      {"vector_quantization_hidden_dimension", c.vectorQuantizationHiddenDimension},
      {"layer_scale_initial_scale", c.layerScaleInitialScale},
  };
}

} // namespace

Qwen3TTSTokenizerConfig smallCodecConfig() {
  Qwen3TTSTokenizerDecoderConfig decoder;
  decoder.latentDim = 32;
  decoder.codebookDim = 16;
  decoder.codebookSize = 64;
  // Four halvings must end at 65 channels, which addMainDecoder reaches as 1040 / 16.
  decoder.decoderDim = 16 * 65;
  decoder.hiddenSize = 32;
  decoder.intermediateSize = 64;
  decoder.numHiddenLayers = 2;
  decoder.numAttentionHeads = 4;
  decoder.numKeyValueHeads = 2;
  decoder.headDim = 8;
  // The semantic codebook differs in size from the 64-entry acoustic ones, so swapping the two
  // kinds shows up as a shape mismatch.
  decoder.semanticCodebookSize = 96;
  decoder.upsampleRates = {2, 2, 2, 2};
  decoder.upsamplingRatios = {2};
  Qwen3TTSTokenizerConfig config;
  // totalUpsample() has to be read after the rates above are set: 2 * 2 * 2 * 2 * 2 = 32 samples
  // per frame, used for both directions.
  config.decodeUpsampleRate = decoder.totalUpsample();
  config.encodeDownsampleRate = decoder.totalUpsample();
  config.decoderConfig = decoder;
  return config;
}

Qwen3TTSTokenizerEncoderConfig smallCodecEncoderConfig() {
  Qwen3TTSTokenizerEncoderConfig encoder;
  encoder.codebookDim = 16;
  encoder.codebookSize = 64;
  encoder.hiddenSize = 32;
  encoder.intermediateSize = 64;
  encoder.numAttentionHeads = 4;
  encoder.numKeyValueHeads = 2;
  encoder.numFilters = 4;
  encoder.numHiddenLayers = 2;
  // One semantic codebook and 17 acoustic ones, as codecEncoderCheckpointWeights divides them.
  encoder.numQuantizers = 18;
  encoder.upsamplingRatios = {2, 2, 2, 2};
  encoder.frameRate = 750.0f; // 24000 / 16 / 750: a downsample stride of 2, 32 samples per frame
  return encoder;
}

nlohmann::json codecConfigJson(const Qwen3TTSTokenizerConfig &config) {
  nlohmann::json json = {
      {"encoder_valid_num_quantizers", config.encoderValidNumQuantizers},
      {"input_sample_rate", config.inputSampleRate},
      {"output_sample_rate", config.outputSampleRate},
      {"decode_upsample_rate", config.decodeUpsampleRate},
      {"encode_downsample_rate", config.encodeDownsampleRate},
  };
  // A section that is not configured is left out altogether rather than written as null.
  if (config.decoderConfig) {
    json["decoder_config"] = decoderJson(*config.decoderConfig);
  }
  if (config.encoderConfig) {
    json["encoder_config"] = encoderJson(*config.encoderConfig);
  }
  return json;
}

nd::ArrayMap codecCheckpointWeights(const Qwen3TTSTokenizerDecoderConfig &config,
                                    std::uint64_t seed) {
  nd::ArrayMap weights;
  StoredWriter write(weights, seed);
  // The semantic codebooks come first with their own row count, and the rest share codebookSize,
  // so numQuantizers must not be below numSemanticQuantizers. Both quantizers put out codebookDim
  // channels, which is the input width of pre_conv.
  addQuantizer(write, "decoder.quantizer.rvq_first", config.numSemanticQuantizers,
               config.codebookDim, config.semanticCodebookSize);
  addQuantizer(write, "decoder.quantizer.rvq_rest",
               config.numQuantizers - config.numSemanticQuantizers, config.codebookDim,
               config.codebookSize);
  write.conv("decoder.pre_conv.conv", config.codebookDim, config.latentDim, 3);
  addTransformer(write, config);
  addUpsampleStages(write, config);
  addMainDecoder(write, config);
  return weights;
}

nd::ArrayMap codecEncoderCheckpointWeights(const Qwen3TTSTokenizerEncoderConfig &config,
                                           std::uint64_t seed) {
  nd::ArrayMap weights;
  StoredWriter write(weights, seed);
  addSeanetEncoder(write, config);
  addEncoderTransformer(write, config);
  const std::int64_t hidden = config.hiddenSize;
  std::int64_t hop = 1;
  for (const std::int64_t ratio : config.upsamplingRatios) {
    hop *= ratio;
  }
  // The stride is what remains of the sample-to-frame reduction after the strided convolutions.
  // The cast drops any fraction, so the frame rate should divide evenly, and it must not be zero.
  const auto stride = static_cast<std::int64_t>(static_cast<float>(config.samplingRate) /
                                                static_cast<float>(hop) / config.frameRate);
  write.add("encoder.downsample.conv.weight", {hidden, hidden, 2 * stride},
            fanInSpread(hidden * 2 * stride));
  addEncoderQuantizer(write, "encoder.quantizer.semantic_residual_vector_quantizer", 1, config);
  addEncoderQuantizer(write, "encoder.quantizer.acoustic_residual_vector_quantizer",
                      config.numQuantizers - 1, config);
  return weights;
}

void writeTestCodec(const std::filesystem::path &modelFolder, const Qwen3TTSTokenizerConfig &config,
                    std::uint64_t seed) {
  // Checked before anything touches the disk, so a configuration without a decoder leaves no
  // partial folder behind.
  if (!config.decoderConfig) {
    throw std::invalid_argument("writeTestCodec: the configuration has no decoder section");
  }
  const std::filesystem::path folder = modelFolder / "speech_tokenizer";
  std::filesystem::create_directories(folder);
  std::ofstream file(folder / "config.json", std::ios::binary | std::ios::trunc);
  file << codecConfigJson(config).dump(2);
  // Flushing pushes the buffered text out, so a failed write is noticed here; a file that could
  // not be opened also ends up in this branch.
  if (!file.flush()) {
    throw std::runtime_error("writeTestCodec: cannot write " + (folder / "config.json").string());
  }
  nd::ArrayMap weights = codecCheckpointWeights(*config.decoderConfig, seed);
  if (config.encoderConfig) {
    // merge keeps the existing entry when keys clash, but decoder keys start with "decoder." and
    // encoder keys with "encoder.", so both sets arrive whole.
    weights.merge(codecEncoderCheckpointWeights(*config.encoderConfig, seed));
  }
  nd::saveSafetensors(folder / "model.safetensors", weights);
}

nd::ArrayMap randomCodecParameters(const nn::Module &module, std::uint64_t seed) {
  nd::ArrayMap weights;
  for (const auto &[key, value] : module.parameters()) {
    const nd::Shape &shape = value.shape();
    const auto endsWith = [&](const char *suffix) { return key.ends_with(suffix); };
    // The first matching suffix decides, so the order matters: a bias is usually one-dimensional
    // too and would be centred on 1 if the shape test came before the suffix test.
    if (endsWith("alpha") || endsWith("beta")) {
      weights[key] = uniform(shape, seed, key, 0.5f);
    } else if (endsWith("embed.weight")) {
      weights[key] = uniform(shape, seed, key, 1.0f);
    } else if (endsWith("gamma") || endsWith("scale")) {
      weights[key] = uniform(shape, seed, key, 0.1f, 0.2f);
    } else if (endsWith("bias")) {
      weights[key] = uniform(shape, seed, key, 0.05f);
    } else if (shape.size() == 1) { // normalisation weights
      weights[key] = uniform(shape, seed, key, 0.1f, 1.0f);
    } else {
      // For a three-dimensional kernel the product of the last two axes is the fan-in whether the
      // kernel length or the input channels come last; a matrix has its input width in axis 1.
      const std::int64_t fanIn = shape.size() == 3 ? shape[1] * shape[2] : shape[1];
      const float gain = key.find("outConv") != std::string::npos ? 0.5f : 1.0f;
      weights[key] = uniform(shape, seed, key, gain * fanInSpread(fanIn));
    }
  }
  return weights;
}

} // namespace talvoro::testmodels
