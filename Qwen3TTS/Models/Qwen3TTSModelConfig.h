#pragma once

#include "Array/Safetensors.h"

#include "Qwen3TTS/Models/QuantizationSettings.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qwen3tts {

// One `spk_is_dialect` entry: the name of the dialect a built-in speaker speaks (JSON: that
// string), or not a dialect (JSON: false).
class DialectValue {
public:
  static DialectValue dialect(std::string name) { return DialectValue(std::move(name)); }
  static DialectValue notDialect() { return DialectValue(std::nullopt); }

  const std::optional<std::string> &dialectName() const { return name_; }

  bool operator==(const DialectValue &) const = default;

private:
  explicit DialectValue(std::optional<std::string> name)
      : name_(std::move(name)) {}

  std::optional<std::string> name_;
};

// `talker_config.code_predictor_config`: the transformer that fills codebooks 1 and up.
struct Qwen3TTSCodePredictorConfig {
  std::int64_t vocabSize = 2048;
  std::int64_t hiddenSize = 1024;
  std::int64_t intermediateSize = 3072;
  std::int64_t numHiddenLayers = 5;
  std::int64_t numAttentionHeads = 16;
  std::int64_t numKeyValueHeads = 8;
  std::int64_t headDim = 128;
  std::int64_t numCodeGroups = 16;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 1000000.0f;
  std::int64_t maxPositionEmbeddings = 65536;

  // Refuses sizes the code predictor cannot be built from; talkerHiddenSize is the width of
  // its inputs.
  void validate(std::int64_t talkerHiddenSize) const;
  // Refuses sizes that its tensors in `weights` (under "talker.code_predictor.") contradict.
  void checkSizes(const nd::ArrayMap &weights) const;

  bool operator==(const Qwen3TTSCodePredictorConfig &) const = default;
};

// `talker_config.rope_scaling`: the multimodal rotary sections.
struct Qwen3TTSRopeScaling {
  bool interleaved = true;
  std::vector<std::int64_t> mropeSection = {24, 20, 20};
  std::string ropeType = "default";

  bool operator==(const Qwen3TTSRopeScaling &) const = default;
};

// `talker_config`: the talker, its codec tokens, languages, speakers and code predictor.
struct Qwen3TTSTalkerConfig {
  std::int64_t vocabSize = 3072;
  std::int64_t textVocabSize = 151936;
  std::int64_t hiddenSize = 2048;
  std::int64_t textHiddenSize = 2048;
  std::int64_t intermediateSize = 6144;
  std::optional<std::vector<std::int64_t>> perLayerIntermediateSizes;
  std::int64_t numHiddenLayers = 28;
  std::int64_t numAttentionHeads = 16;
  std::int64_t numKeyValueHeads = 8;
  std::int64_t headDim = 128;
  std::int64_t numCodeGroups = 16;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 1000000.0f;
  std::optional<Qwen3TTSRopeScaling> ropeScaling;
  std::int64_t maxPositionEmbeddings = 32768;
  std::int64_t codecEosTokenId = 2150;
  std::int64_t codecThinkId = 2154;
  std::int64_t codecNothinkId = 2155;
  std::int64_t codecThinkBosId = 2156;
  std::int64_t codecThinkEosId = 2157;
  std::int64_t codecPadId = 2148;
  std::int64_t codecBosId = 2149;
  std::map<std::string, std::int64_t> codecLanguageId = defaultCodecLanguageIds();
  std::optional<std::map<std::string, std::int64_t>> spkId;
  std::optional<std::map<std::string, DialectValue>> spkIsDialect;
  std::optional<Qwen3TTSCodePredictorConfig> codePredictorConfig;

  // The ten-language table used when `codec_language_id` is absent or null.
  static std::map<std::string, std::int64_t> defaultCodecLanguageIds();

  // Refuses sizes the talker (and its code predictor) cannot be built from.
  void validate() const;
  // Refuses sizes that its tensors in `weights` (under "talker.") contradict. Call after
  // validate().
  void checkSizes(const nd::ArrayMap &weights) const;

  bool operator==(const Qwen3TTSTalkerConfig &) const = default;
};

// `speaker_encoder_config`: present only in checkpoints that carry a speaker encoder.
struct Qwen3TTSSpeakerEncoderConfig {
  std::int64_t melDim = 128;
  std::int64_t encDim = 1024;
  std::vector<std::int64_t> encChannels = {512, 512, 512, 512, 1536};
  std::vector<std::int64_t> encKernelSizes = {5, 3, 3, 3, 1};
  std::vector<std::int64_t> encDilations = {1, 2, 3, 4, 1};
  std::int64_t encAttentionChannels = 128;
  std::int64_t encRes2netScale = 8;
  std::int64_t encSeChannels = 128;
  std::int64_t sampleRate = 24000;

  // Refuses settings the speaker encoder cannot be built from.
  void validate() const;
  // Refuses sizes that its tensors in `weights` (under "speaker_encoder.", convolutions
  // channels-last) contradict. Call after validate().
  void checkSizes(const nd::ArrayMap &weights) const;

  bool operator==(const Qwen3TTSSpeakerEncoderConfig &) const = default;
};

// The model folder's config.json. Every key is optional (absent or null takes the default of
// the 12 Hz 1.7B checkpoints), unlisted keys are ignored, and a value of the wrong type fails
// the whole file with a ConfigurationError naming its key path. Reading checks types only;
// call validate() before building anything from the values.
struct Qwen3TTSModelConfig {
  std::string modelType = "qwen3_tts";
  std::optional<Qwen3TTSTalkerConfig> talkerConfig;
  std::optional<Qwen3TTSSpeakerEncoderConfig> speakerEncoderConfig;
  std::string tokenizerType = "qwen3_tts_tokenizer_12hz";
  std::string ttsModelSize = "1b7";
  std::string ttsModelType = "voice_design";
  std::int64_t imStartTokenId = 151644;
  std::int64_t imEndTokenId = 151645;
  std::int64_t ttsPadTokenId = 151671;
  std::int64_t ttsBosTokenId = 151672;
  std::int64_t ttsEosTokenId = 151673;
  std::int64_t sampleRate = 24000;
  // Both absent when the file has no usable `quantization` object: a malformed one leaves the
  // model unquantised rather than failing the file.
  std::optional<QuantizationSetting> quantization;
  std::optional<PerLayerQuantization> perLayerQuantization;

  static Qwen3TTSModelConfig fromJson(const nlohmann::json &topLevel);
  static Qwen3TTSModelConfig fromJsonText(std::string_view text);
  // A file that cannot be read throws std::filesystem::filesystem_error.
  static Qwen3TTSModelConfig fromFile(const std::filesystem::path &path);

  // The talker's end-of-speech codec token; 2150 without a talker section.
  std::int64_t codecEosTokenId() const;
  // The talker's rotary sections; [24, 20, 20] without a talker section or rope scaling.
  std::vector<std::int64_t> mropeSection() const;

  // Refuses a configuration that no model can be built from: no talker section, or sizes that
  // a section cannot be built from. Throws ConfigurationError.
  void validate() const;
  // Refuses a validated configuration whose sizes the checkpoint's sanitised tensors contradict
  // (a count of layers, a width), before anything is built: ConfigurationError naming the key.
  // A section whose tensors are all missing is left to the strict update.
  void checkSizes(const nd::ArrayMap &weights) const;

  bool operator==(const Qwen3TTSModelConfig &) const = default;
};

} // namespace qwen3tts
