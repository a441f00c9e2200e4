#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizer.h"

#include "Array/Ops.h"
#include "Array/Safetensors.h"
#include "Qwen3TTS/Models/SpeechTokenizerWeights.h"

#include <stdexcept>
#include <vector>

namespace qwen3tts {
namespace {

// The semantic codebook whose rows set semantic_codebook_size, in the stored layout.
constexpr const char *storedSemanticCodebook =
    "decoder.quantizer.rvq_first.vq.layers.0._codebook.embedding_sum";

const Qwen3TTSTokenizerConfig &validated(const Qwen3TTSTokenizerConfig &config) {
  config.validate();
  return config;
}

} // namespace

Qwen3TTSSpeechTokenizer::Qwen3TTSSpeechTokenizer(const Qwen3TTSTokenizerConfig &config)
    : decodeUpsampleRate(validated(config).decodeUpsampleRate)
    , encodeDownsampleRate(config.encodeDownsampleRate)
    , decoder(child("decoder",
                    std::make_shared<Qwen3TTSSpeechTokenizerDecoder>(*config.decoderConfig))) {}

std::shared_ptr<Qwen3TTSSpeechTokenizer>
Qwen3TTSSpeechTokenizer::load(const std::filesystem::path &folder) {
  Qwen3TTSTokenizerConfig config = Qwen3TTSTokenizerConfig::fromFile(folder / "config.json");
  const nd::ArrayMap stored = nd::loadSafetensorsFolder(folder);
  const auto semantic = stored.find(storedSemanticCodebook);
  if (config.decoderConfig && semantic != stored.end() && semantic->second.ndim() == 2) {
    config.decoderConfig->semanticCodebookSize = semantic->second.shape(0);
  }
  auto tokenizer = std::make_shared<Qwen3TTSSpeechTokenizer>(config);
  nd::ArrayMap weights = sanitizeSpeechTokenizerWeights(stored);
  // Transposed kernels become contiguous once here rather than on every convolution.
  for (auto &[key, value] : weights) {
    value = value.contiguous();
  }
  tokenizer->update(weights);
  std::vector<nd::Array> parameters;
  for (const auto &[key, value] : tokenizer->parameters()) {
    parameters.push_back(value);
  }
  nd::eval(parameters);
  return tokenizer;
}

Qwen3TTSSpeechTokenizer::DecodedAudio
Qwen3TTSSpeechTokenizer::decode(const nd::Array &codes) const {
  if (codes.ndim() != 3) {
    throw std::invalid_argument("codec decode: codes must be [batch, frames, codebooks], got " +
                                nd::formatShape(codes.shape()));
  }
  const nd::Array audio = nd::squeeze(decoder->forward(nd::transpose(codes, {0, 2, 1})), 1);
  const nd::Array semantic = nd::squeeze(nd::slice(codes, 2, 0, 1), 2);
  const nd::Array counted = nd::sum(nd::greater(semantic, nd::Array(0)), 1);
  const nd::Array rate = nd::array<std::int64_t>({decodeUpsampleRate});
  return {audio, nd::multiply(counted, rate)};
}

} // namespace qwen3tts
