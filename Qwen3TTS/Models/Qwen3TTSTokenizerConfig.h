#pragma once

#include "Array/Safetensors.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qwen3tts {

// `decoder_config` of speech_tokenizer/config.json: the codec decoder that turns codes into a
// waveform.
struct Qwen3TTSTokenizerDecoderConfig {
  std::int64_t latentDim = 1024;
  std::int64_t codebookDim = 512;
  std::int64_t codebookSize = 2048;
  std::int64_t decoderDim = 1536;
  std::int64_t hiddenSize = 512;
  std::int64_t intermediateSize = 1024;
  std::int64_t numHiddenLayers = 8;
  std::int64_t numAttentionHeads = 16;
  std::int64_t numKeyValueHeads = 16;
  std::int64_t headDim = 64;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
  std::int64_t maxPositionEmbeddings = 8000;
  std::int64_t slidingWindow = 72;
  std::int64_t numQuantizers = 16;
  std::int64_t numSemanticQuantizers = 1;
  std::int64_t semanticCodebookSize = 4096;
  std::vector<std::int64_t> upsampleRates = {8, 5, 4, 3};
  std::vector<std::int64_t> upsamplingRatios = {2, 2};
  std::int64_t vectorQuantizationHiddenDimension = 512;
  float layerScaleInitialScale = 0.01f;

  // Output samples per codec frame: the product of upsampleRates times the product of
  // upsamplingRatios (an empty list gives 1). Throws ConfigurationError when it does not fit
  // 64 bits.
  std::int64_t totalUpsample() const;

  // Refuses sizes the decoder cannot be built from.
  void validate() const;
  // Refuses sizes that its tensors in `weights` (under "decoder.") contradict.
  void checkSizes(const nd::ArrayMap &weights) const;

  bool operator==(const Qwen3TTSTokenizerDecoderConfig &) const = default;
};

// `encoder_config` of speech_tokenizer/config.json: the codec encoder that turns a waveform into
// codes.
struct Qwen3TTSTokenizerEncoderConfig {
  float frameRate = 12.5f;
  std::int64_t audioChannels = 1;
  std::int64_t codebookDim = 256;
  std::int64_t codebookSize = 2048;
  std::int64_t compress = 2;
  std::int64_t dilationGrowthRate = 2;
  std::int64_t headDim = 64;
  std::int64_t hiddenSize = 512;
  std::int64_t intermediateSize = 2048;
  std::int64_t kernelSize = 7;
  std::int64_t lastKernelSize = 3;
  float layerScaleInitialScale = 0.01f;
  std::int64_t maxPositionEmbeddings = 8000;
  std::int64_t numAttentionHeads = 8;
  std::int64_t numFilters = 64;
  std::int64_t numHiddenLayers = 8;
  std::int64_t numKeyValueHeads = 8;
  std::int64_t numQuantizers = 32;
  std::int64_t numResidualLayers = 1;
  std::int64_t residualKernelSize = 3;
  float ropeTheta = 10000.0f;
  std::int64_t samplingRate = 24000;
  std::int64_t slidingWindow = 250;
  std::vector<std::int64_t> upsamplingRatios = {8, 6, 5, 4};
  bool useCausalConv = true;
  bool useConvShortcut = false;

  // Refuses settings the encoder cannot be built from.
  void validate() const;
  // Refuses sizes that its tensors in `weights` (under "encoder.") contradict.
  void checkSizes(const nd::ArrayMap &weights) const;

  bool operator==(const Qwen3TTSTokenizerEncoderConfig &) const = default;
};

// speech_tokenizer/config.json. Every key is optional (absent or null takes the default of the
// 12 Hz codec), unlisted keys are ignored, and a value of the wrong type fails the whole file
// with a ConfigurationError naming its key path. Reading checks types only; call validate()
// before building anything from the values.
struct Qwen3TTSTokenizerConfig {
  std::int64_t encoderValidNumQuantizers = 16;
  std::int64_t inputSampleRate = 24000;
  std::int64_t outputSampleRate = 24000;
  std::int64_t decodeUpsampleRate = 1920;
  std::int64_t encodeDownsampleRate = 1920;
  std::optional<Qwen3TTSTokenizerDecoderConfig> decoderConfig;
  std::optional<Qwen3TTSTokenizerEncoderConfig> encoderConfig;

  static Qwen3TTSTokenizerConfig fromJson(const nlohmann::json &topLevel);
  static Qwen3TTSTokenizerConfig fromJsonText(std::string_view text);
  // A file that cannot be read throws std::filesystem::filesystem_error.
  static Qwen3TTSTokenizerConfig fromFile(const std::filesystem::path &path);

  // Refuses a configuration that no codec can be built from: no decoder section, or sizes that
  // a section cannot be built from. Throws ConfigurationError.
  void validate() const;
  // Refuses a validated configuration whose sizes the remapped codec tensors contradict (a count
  // of layers, a width), before anything is built: ConfigurationError naming the key. A section
  // whose tensors are all missing is left to the strict update.
  void checkSizes(const nd::ArrayMap &weights) const;

  bool operator==(const Qwen3TTSTokenizerConfig &) const = default;
};

} // namespace qwen3tts
