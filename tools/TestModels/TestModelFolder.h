#pragma once

// Complete small model folders in the exact on-disk format: config.json, model.safetensors and
// the test tokenizer's files, with random weights drawn from a seed.

#include "Array/Safetensors.h"
#include "Qwen3TTS/Models/Qwen3TTSModelConfig.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvoro::testmodels {

enum class TestWeightFormat {
  float32,
  bfloat16,
  // Every linear layer packed with 8 bits in groups of TestModelOptions::groupSize (affine),
  // scales, biases and all other tensors in bfloat16.
  affine8,
};

inline constexpr std::int64_t testGroupSize = 32;

// A talker whose every input width is a multiple of testGroupSize, so that it quantises, with a
// code predictor of another width and a text width other than the talker's. Its text_vocab_size
// is the full vocabulary of the real tokenizer, above the test tokenizer's highest id.
qwen3tts::Qwen3TTSTalkerConfig testModelTalkerConfig();

struct TestModelOptions {
  std::uint64_t seed = 1;
  TestWeightFormat weights = TestWeightFormat::float32;
  // The quantisation group of affine8.
  std::int64_t groupSize = testGroupSize;
  // With affine8: the talker's codec and text embeddings are stored packed too.
  bool quantizedEmbeddings = false;
  // A pruned text embedding with one row per test-tokenizer id, and the map
  // talker.model.text_token_map from every id below talker.textVocabSize to its row. Without it
  // the text embedding has talker.textVocabSize rows.
  bool tokenMap = true;
  std::string ttsModelType = "base";
  qwen3tts::Qwen3TTSTalkerConfig talker = testModelTalkerConfig();
  // A float32 speaker encoder under "speaker_encoder." when set.
  std::optional<qwen3tts::Qwen3TTSSpeakerEncoderConfig> speakerEncoder;
  // The speech codec written to speech_tokenizer/ (writeTestCodec) when set.
  std::optional<qwen3tts::Qwen3TTSTokenizerConfig> codec;
};

// The ids the test tokenizer can give, ascending.
std::vector<std::int32_t> testTokenizerIds();

// The talker section as config.json states it: with a token map, text_vocab_size is the number
// of pruned rows.
qwen3tts::Qwen3TTSTalkerConfig folderTalkerConfig(const TestModelOptions &options);

// The contents of config.json (with a `quantization` object for affine8).
nlohmann::json testModelConfigJson(const TestModelOptions &options);

// The tensors of model.safetensors under their checkpoint keys. A text embedding row depends only
// on the seed and its token id, so a pruned and a full table agree on every id they share.
nd::ArrayMap testModelWeights(const TestModelOptions &options);

// Creates `folder` when needed and writes config.json, model.safetensors, tokenizer.json,
// tokenizer_config.json and, with options.codec, speech_tokenizer/ into it. Throws
// std::runtime_error when writing fails.
void writeTestModelFolder(const std::filesystem::path &folder, const TestModelOptions &options);

// Writes `json` to `file`, indented. Throws std::runtime_error when writing fails.
void writeJsonFile(const std::filesystem::path &file, const nlohmann::json &json);

} // namespace talvoro::testmodels
