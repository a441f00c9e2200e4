#include "tools/TestModels/SpeakingTestModel.h"

#include "Array/Ops.h"
#include "Array/Safetensors.h"
#include "Tokenizer/ByteLevel.h"
#include "tools/TestModels/TestCheckpoint.h"
#include "tools/TestModels/TestCodec.h"
#include "tools/TestModels/TestModelFolder.h"
#include "tools/TestModels/TestSpeakerEncoder.h"
#include "tools/TestModels/TestTokenizer.h"

#include <cmath>
#include <map>
#include <numbers>
#include <string_view>
#include <vector>

namespace talvoro::testmodels {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t speakingSeed = 1;

// Frames at 12.5 per second that the engine expects of a text: 2.7 words or 4.6 CJK characters
// per second, 0.16 s per pause mark.
constexpr double framesPerWord = 12.5 / 2.7;
constexpr double framesPerCharacter = 12.5 / 4.6;
constexpr double framesPerPause = 0.16 * 12.5;
// Given once per take, at the begin-of-speech code: the script's first word, which has no space
// before it, and two frames more so that a single word lasts long enough.
constexpr double framesPerTake = framesPerWord + 2;

// The talker's residual stream. Every position holds a constant (from the text projection's
// bias), the frames its text asks for and the frames its codes gave, and every position with a
// codec embedding a mark of it. The first layer's attention averages over the marked positions
// so far: its key is the mark, its query the constant, both on the slowest rotary pair so that
// distance does not matter. Text without codes (the role header and a voice design's
// description) is thus never spoken. Its value is "asked − given" and its output lands in the
// balance dimension. While the balance is positive the end-of-speech code has a low logit, once
// it turns negative a high one: the talker speaks as many frames as the text (with the
// reference's transcript) asks for, less the reference's own frames. The gains make the turn
// sharp within a frame for prompts of thousands of positions; the final norm bounds it.
constexpr std::int64_t constantDim = 0;
constexpr std::int64_t askedDim = 1;
constexpr std::int64_t givenDim = 2;
constexpr std::int64_t balanceDim = 3;
constexpr std::int64_t codecMarkDim = 4;
// The attention score of a marked position, e^36 times an unmarked one's: 16 · 3 · 3 / √16.
constexpr float markNormGain = 3;
constexpr float constant = 10;
constexpr float frameScale = 0.01f;
constexpr float valueGain = 4000;
constexpr float outputGain = 5000;
constexpr float endGain = 5;
// Keeps the text projection's SiLU in its linear range.
constexpr float linearOffset = 20;

// The pulse the codec plays: a raised cosine 24 samples wide every 160 samples (150 Hz), without
// its mean. Its crest factor, about 4.1, is that of speech, its zero-crossing rate far below grit.
constexpr std::int64_t pulsePeriod = 160;
constexpr std::int64_t pulseWidth = 24;
constexpr float pulseAmplitude = 0.5f;
// A SnakeBeta of this beta adds 1/e^30 · sin²: the identity.
constexpr float identitySnakeBeta = 30;
// How far a frame's first code moves the loudness of its pulses, so that differently sampled codes
// give different audio while every frame stays within the checks.
constexpr float codeLoudnessDepth = 0.2f;

// A float32 tensor of zeros, written by index.
class TensorEdit {
public:
  explicit TensorEdit(nd::Shape shape, float fill = 0)
      : shape_(std::move(shape))
      , values_(static_cast<std::size_t>(nd::elementCount(shape_)), fill) {}

  float &at(std::initializer_list<std::int64_t> index) {
    std::int64_t offset = 0;
    std::size_t axis = 0;
    for (const std::int64_t i : index) {
      offset = offset * shape_[axis++] + i;
    }
    return values_.at(static_cast<std::size_t>(offset));
  }
  nd::Array array() const { return nd::array(values_, shape_); }

private:
  nd::Shape shape_;
  std::vector<float> values_;
};

bool startsWord(unsigned char byte) {
  return std::isalnum(byte) != 0 || byte >= 0xC0;
}

bool separatesWords(unsigned char byte) {
  return byte == ' ' || byte == '\n';
}

// The frames a token's bytes ask for. A word starts at a space or line break before a letter or
// digit, or at one that ends the token (the tokenizer keeps a space with the word after it, or
// alone before a word it splits): every word but the script's first, which the begin-of-speech
// code gives. CJK characters are counted at their first byte; ideographic pause marks count as
// pauses.
double spokenFrames(std::string_view bytes) {
  double frames = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const std::string_view rest = bytes.substr(i);
    if (separatesWords(byte)) {
      if (i + 1 == bytes.size() || startsWord(static_cast<unsigned char>(bytes[i + 1]))) {
        frames += framesPerWord;
      }
    } else if (std::string_view(".,;:!?").find(static_cast<char>(byte)) != std::string_view::npos ||
               rest.starts_with("\u3002") || rest.starts_with("\u3001") ||
               rest.starts_with("\uFF01") || rest.starts_with("\uFF1F")) {
      frames += framesPerPause;
    } else if (byte >= 0xE3 && byte <= 0xED &&
               !(byte == 0xE3 && i + 1 < bytes.size() &&
                 static_cast<unsigned char>(bytes[i + 1]) == 0x80)) {
      frames += framesPerCharacter;
    }
  }
  return frames;
}

// The bytes of every token id of the test tokenizer; the added tokens (markers) have none.
std::map<std::int32_t, std::string> tokenBytes() {
  const json description = testTokenizerJson();
  std::map<std::int32_t, std::string> bytes;
  for (const auto &[symbol, id] : description.at("model").at("vocab").items()) {
    bytes[id.get<std::int32_t>()] = fromByteLevel(symbol);
  }
  for (const json &added : description.at("added_tokens")) {
    bytes[added.at("id").get<std::int32_t>()] = "";
  }
  return bytes;
}

// Row r of the pruned text table belongs to the r-th id from the end (as prunedTextEmbedding
// orders them); its first value is the frames the token asks for.
nd::Array textEmbedding(const nd::Shape &shape) {
  const std::vector<std::int32_t> ids = testTokenizerIds();
  const std::map<std::int32_t, std::string> bytes = tokenBytes();
  TensorEdit table(shape);
  for (std::size_t r = 0; r < ids.size(); ++r) {
    const std::int32_t id = ids[ids.size() - 1 - r];
    table.at({static_cast<std::int64_t>(r), 0}) = static_cast<float>(spokenFrames(bytes.at(id)));
  }
  return table.array();
}

bool isNormWeight(const std::string &key) {
  return key.ends_with("norm.weight");
}

void setSpeakingTalker(nd::ArrayMap &weights, const qwen3tts::Qwen3TTSTalkerConfig &config) {
  for (auto &[key, value] : weights) {
    const bool predictorOwn = key.starts_with("talker.code_predictor.") &&
                              !key.starts_with("talker.code_predictor.model.codec_embedding.");
    if (!key.starts_with("talker.") || predictorOwn || key == "talker.model.text_token_map") {
      continue;
    }
    value = TensorEdit(value.shape(), isNormWeight(key) ? 1.0f : 0.0f).array();
  }
  const auto edit = [&](const std::string &key) { return TensorEdit(weights.at(key).shape()); };

  TensorEdit codec = edit("talker.model.codec_embedding.weight");
  for (std::int64_t code = 0; code < config.vocabSize; ++code) {
    codec.at({code, codecMarkDim}) = 1;
  }
  for (std::int64_t code = 0; code < config.vocabSize - 1024; ++code) {
    codec.at({code, givenDim}) = frameScale;
  }
  codec.at({config.codecBosId, givenDim}) = -frameScale * static_cast<float>(framesPerTake);
  weights["talker.model.codec_embedding.weight"] = codec.array();
  weights["talker.model.text_embedding.weight"] =
      textEmbedding(weights.at("talker.model.text_embedding.weight").shape());

  TensorEdit fc1 = edit("talker.text_projection.linear_fc1.weight");
  TensorEdit fc1Bias = edit("talker.text_projection.linear_fc1.bias");
  fc1.at({0, 0}) = 1;
  fc1Bias.at({0}) = linearOffset;
  TensorEdit fc2 = edit("talker.text_projection.linear_fc2.weight");
  TensorEdit fc2Bias = edit("talker.text_projection.linear_fc2.bias");
  fc2.at({askedDim, 0}) = frameScale;
  fc2Bias.at({askedDim}) = -linearOffset * frameScale;
  fc2Bias.at({constantDim}) = constant;
  weights["talker.text_projection.linear_fc1.weight"] = fc1.array();
  weights["talker.text_projection.linear_fc1.bias"] = fc1Bias.array();
  weights["talker.text_projection.linear_fc2.weight"] = fc2.array();
  weights["talker.text_projection.linear_fc2.bias"] = fc2Bias.array();

  // Head 0 and its key-value head 0, on the rotary pair that turns the slowest.
  const std::int64_t slowest = config.headDim / 2 - 1;
  TensorEdit query = edit("talker.model.layers.0.self_attn.q_proj.weight");
  query.at({slowest, constantDim}) = 1;
  TensorEdit key = edit("talker.model.layers.0.self_attn.k_proj.weight");
  key.at({slowest, codecMarkDim}) = 1;
  TensorEdit queryNorm(weights.at("talker.model.layers.0.self_attn.q_norm.weight").shape(), 1);
  queryNorm.at({slowest}) = markNormGain;
  TensorEdit keyNorm(weights.at("talker.model.layers.0.self_attn.k_norm.weight").shape(), 1);
  keyNorm.at({slowest}) = markNormGain;
  weights["talker.model.layers.0.self_attn.q_proj.weight"] = query.array();
  weights["talker.model.layers.0.self_attn.k_proj.weight"] = key.array();
  weights["talker.model.layers.0.self_attn.q_norm.weight"] = queryNorm.array();
  weights["talker.model.layers.0.self_attn.k_norm.weight"] = keyNorm.array();

  TensorEdit value = edit("talker.model.layers.0.self_attn.v_proj.weight");
  value.at({0, askedDim}) = valueGain;
  value.at({0, givenDim}) = -valueGain;
  TensorEdit output = edit("talker.model.layers.0.self_attn.o_proj.weight");
  output.at({balanceDim, 0}) = outputGain;
  weights["talker.model.layers.0.self_attn.v_proj.weight"] = value.array();
  weights["talker.model.layers.0.self_attn.o_proj.weight"] = output.array();

  TensorEdit head = edit("talker.codec_head.weight");
  head.at({config.codecEosTokenId, balanceDim}) = -endGain;
  weights["talker.codec_head.weight"] = head.array();
}

// The speaker encoder answers with its bias: the input's share is scaled to nothing. The bias
// leaves the talker's working dimensions alone.
void setBiasOnlySpeakerEncoder(nd::ArrayMap &weights, std::int64_t dims) {
  nd::Array &fc = weights.at("speaker_encoder.fc.weight");
  fc = nd::multiply(fc, nd::Array(1e-4f));
  std::vector<float> bias =
      randomTensor({dims}, speakingSeed, "speaking voice", 1.0f).toVector<float>();
  std::fill(bias.begin(), bias.begin() + codecMarkDim + 1, 0.0f);
  weights["speaker_encoder.fc.bias"] = nd::array(bias, {dims});
}

float pulse(std::int64_t phase) {
  const double mean = 0.5 * static_cast<double>(pulseWidth) / static_cast<double>(pulsePeriod);
  const double raised =
      phase < pulseWidth ? 0.5 * (1 - std::cos(2 * std::numbers::pi * static_cast<double>(phase) /
                                               static_cast<double>(pulseWidth)))
                         : 0.0;
  return pulseAmplitude * static_cast<float>(raised - mean);
}

// The loudness a first code gives its frame's pulses, between −1 and 1: spread over the codes so
// that neighbouring codes sound apart.
float codeLoudness(std::int64_t code) {
  return static_cast<float>(std::sin(2.399963 * static_cast<double>(code)));
}

// The first codebook holds codeLoudness in its first dimension (every entry used once, so the
// loader keeps it as written); its quantizer's projection and the pre-convolution's current tap
// carry that dimension alone into latent channel 0. The transformer passes it through its norm
// beside a constant channel of √hidden, which keeps the norm's scale near 1; the upsampling
// stages hold it for their steps.
void passFirstCode(nd::ArrayMap &weights, const qwen3tts::Qwen3TTSTokenizerDecoderConfig &config) {
  const auto edit = [&](const std::string &key) { return TensorEdit(weights.at(key).shape()); };
  const std::string codebook = "decoder.quantizer.rvq_first.vq.layers.0._codebook.";
  TensorEdit entries = edit(codebook + "embedding_sum");
  for (std::int64_t code = 0; code < config.semanticCodebookSize; ++code) {
    entries.at({code, 0}) = codeLoudness(code);
  }
  weights[codebook + "embedding_sum"] = entries.array();
  weights[codebook + "cluster_usage"] =
      TensorEdit(weights.at(codebook + "cluster_usage").shape(), 1).array();

  const auto route = [&](const std::string &key, std::initializer_list<std::int64_t> index) {
    TensorEdit tensor = edit(key);
    tensor.at(index) = 1;
    weights[key] = tensor.array();
  };
  route("decoder.quantizer.rvq_first.output_proj.weight", {0, 0, 0});
  route("decoder.pre_conv.conv.weight", {0, 0, 2});
  route("decoder.pre_transformer.input_proj.weight", {0, 0});
  route("decoder.pre_transformer.norm.weight", {0});
  route("decoder.pre_transformer.output_proj.weight", {0, 0});
  TensorEdit constant = edit("decoder.pre_transformer.input_proj.bias");
  constant.at({1}) = static_cast<float>(std::sqrt(static_cast<double>(config.hiddenSize)));
  weights["decoder.pre_transformer.input_proj.bias"] = constant.array();

  for (std::size_t stage = 0; stage < config.upsamplingRatios.size(); ++stage) {
    const std::string key = "decoder.upsample." + std::to_string(stage) + ".0.conv.weight";
    TensorEdit hold = edit(key);
    for (std::int64_t k = 0; k < config.upsamplingRatios[stage]; ++k) {
      hold.at({0, 0, k}) = 1;
    }
    weights[key] = hold.array();
  }
}

// The decoder of a pulse train: everything is zero but what passFirstCode sets, the snakes are
// the identity and the residual units pass their input on. The first convolution makes a channel
// of 1 (its bias) plus the frame's code loudness; the transposed convolutions of the last three
// blocks spread it into a one-hot phase of 4, then 32 channels, and the last one writes the pulse
// for each phase of 160 samples, scaled by that channel. Only the first `rate` taps of each
// kernel are used, so no two input steps overlap.
nd::ArrayMap pulseDecoderWeights(const qwen3tts::Qwen3TTSTokenizerDecoderConfig &config) {
  nd::ArrayMap weights = codecCheckpointWeights(config, speakingSeed);
  for (auto &[key, value] : weights) {
    value = TensorEdit(value.shape(), key.ends_with(".beta") ? identitySnakeBeta : 0.0f).array();
  }
  passFirstCode(weights, config);
  const auto edit = [&](const std::string &key) { return TensorEdit(weights.at(key).shape()); };
  const auto blockKernel = [](int block) {
    return "decoder.decoder." + std::to_string(block) + ".block.1.conv.weight";
  };
  const auto &rates = config.upsampleRates;

  TensorEdit start = edit("decoder.decoder.0.conv.bias");
  start.at({0}) = 1;
  weights["decoder.decoder.0.conv.bias"] = start.array();
  TensorEdit loudness = edit("decoder.decoder.0.conv.weight");
  loudness.at({0, 0, 6}) = codeLoudnessDepth; // the causal kernel's current step
  weights["decoder.decoder.0.conv.weight"] = loudness.array();

  TensorEdit hold = edit(blockKernel(1));
  for (std::int64_t k = 0; k < rates[0]; ++k) {
    hold.at({0, 0, k}) = 1;
  }
  weights[blockKernel(1)] = hold.array();

  TensorEdit quarter = edit(blockKernel(2));
  for (std::int64_t k = 0; k < rates[1]; ++k) {
    quarter.at({0, k, k}) = 1;
  }
  weights[blockKernel(2)] = quarter.array();

  TensorEdit phase = edit(blockKernel(3));
  for (std::int64_t c = 0; c < rates[1]; ++c) {
    for (std::int64_t k = 0; k < rates[2]; ++k) {
      phase.at({c, c * rates[2] + k, k}) = 1;
    }
  }
  weights[blockKernel(3)] = phase.array();

  TensorEdit wave = edit(blockKernel(4));
  for (std::int64_t c = 0; c < rates[1] * rates[2]; ++c) {
    for (std::int64_t k = 0; k < rates[3]; ++k) {
      wave.at({c, 0, k}) = pulse(c * rates[3] + k);
    }
  }
  weights[blockKernel(4)] = wave.array();

  TensorEdit out = edit("decoder.decoder.6.conv.weight");
  out.at({0, 0, 6}) = 1; // the causal kernel's current sample
  weights["decoder.decoder.6.conv.weight"] = out.array();
  return weights;
}

void writeSpeakingCodec(const fs::path &modelFolder) {
  const qwen3tts::Qwen3TTSTokenizerConfig config = speakingCodecConfig();
  const fs::path folder = modelFolder / "speech_tokenizer";
  fs::create_directories(folder);
  writeJsonFile(folder / "config.json", codecConfigJson(config));
  nd::ArrayMap weights = pulseDecoderWeights(*config.decoderConfig);
  weights.merge(codecEncoderCheckpointWeights(*config.encoderConfig, speakingSeed));
  nd::saveSafetensors(folder / "model.safetensors", weights);
}

} // namespace

qwen3tts::Qwen3TTSTokenizerConfig speakingCodecConfig() {
  qwen3tts::Qwen3TTSTokenizerConfig config = smallCodecConfig();
  config.decoderConfig->upsampleRates = {3, 4, 8, 5};
  config.decoderConfig->upsamplingRatios = {2, 2};
  qwen3tts::Qwen3TTSTokenizerEncoderConfig encoder = smallCodecEncoderConfig();
  encoder.upsamplingRatios = qwen3tts::Qwen3TTSTokenizerEncoderConfig().upsamplingRatios;
  encoder.frameRate = 12.5f;
  config.encoderConfig = encoder;
  config.decodeUpsampleRate = config.decoderConfig->totalUpsample();
  config.encodeDownsampleRate = config.decodeUpsampleRate;
  return config;
}

void writeSpeakingTestModel(const fs::path &folder, const std::string &ttsModelType) {
  TestModelOptions options;
  options.seed = speakingSeed;
  options.ttsModelType = ttsModelType;
  options.speakerEncoder = smallSpeakerEncoderConfig();
  options.speakerEncoder->encDim = options.talker.hiddenSize;
  nd::ArrayMap weights = testModelWeights(options);
  setSpeakingTalker(weights, folderTalkerConfig(options));
  setBiasOnlySpeakerEncoder(weights, options.talker.hiddenSize);

  fs::create_directories(folder);
  writeJsonFile(folder / "config.json", testModelConfigJson(options));
  nd::saveSafetensors(folder / "model.safetensors", weights);
  writeTestTokenizer(folder);
  writeSpeakingCodec(folder);
}

} // namespace talvoro::testmodels
