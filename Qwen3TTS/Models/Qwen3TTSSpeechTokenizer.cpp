/*
 * Loads the speech codec from a model folder and wraps its two directions, codes to audio and
 * audio to codes. load corrects the configuration from the stored weights, checks the two against
 * each other, builds the modules, fills them and then sets up the encoder codebooks. decode and
 * encode check array shapes and pass the work to decoder and encoder; the encoder is optional, and
 * encode throws without it.
 */
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizer.h"

#include "Array/Ops.h"
#include "Array/Safetensors.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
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
    , decoder(
          child("decoder", std::make_shared<Qwen3TTSSpeechTokenizerDecoder>(*config.decoderConfig)))
    , encoder(config.encoderConfig
                  ? child("encoder",
                          std::make_shared<Qwen3TTSSpeechTokenizerEncoder>(*config.encoderConfig))
                  : nullptr) {}

std::shared_ptr<Qwen3TTSSpeechTokenizer>
Qwen3TTSSpeechTokenizer::load(const std::filesystem::path &folder) {
  Qwen3TTSTokenizerConfig config = Qwen3TTSTokenizerConfig::fromFile(folder / "config.json");
  const nd::ArrayMap stored = nd::loadSafetensorsFolder(folder);
  // Looked up in stored because the key is the one used before sanitizeSpeechTokenizerWeights; the
  // size has to be set before validate, checkSizes and the constructor read config. A [2048, D]
  // tensor sets semanticCodebookSize to 2048, and a missing one or one of another rank leaves the
  // configured size.
  const auto semantic = stored.find(storedSemanticCodebook);
  if (config.decoderConfig && semantic != stored.end() && semantic->second.ndim() == 2) {
    config.decoderConfig->semanticCodebookSize = semantic->second.shape(0);
  }
  nd::ArrayMap weights = sanitizeSpeechTokenizerWeights(stored);
  // Sizes that the weights contradict are refused before a codec of their size is built.
  config.validate();
  config.checkSizes(weights);
  auto tokenizer = std::make_shared<Qwen3TTSSpeechTokenizer>(config);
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
  // Follows update so that the encoder sets its codebooks up with the loaded weights in place.
  tokenizer->initializeEncoderCodebooks();
  return tokenizer;
}

Qwen3TTSSpeechTokenizer::DecodedAudio
Qwen3TTSSpeechTokenizer::decode(const nd::Array &codes,
                                const std::function<void(double)> &progress) const {
  if (codes.ndim() != 3) {
    throw std::invalid_argument("codec decode: codes must be [batch, frames, codebooks], got " +
                                nd::formatShape(codes.shape()));
  }
  const nd::Array audio = nd::squeeze(decoder->forward(nd::transpose(codes, {0, 2, 1}),
                                                         Qwen3TTSSpeechTokenizerDecoder::defaultChunkFrames,
                                                         progress), 1);
  // Length in samples per batch item: each frame whose first code is above 0 counts. First codes
  // {5, 9, 0, 0} at a decodeUpsampleRate of 1920 give 2 * 1920 = 3840; audio itself is returned
  // uncut.
  const nd::Array semantic = nd::squeeze(nd::slice(codes, 2, 0, 1), 2);
  const nd::Array counted = nd::sum(nd::greater(semantic, nd::Array(0)), 1);
  const nd::Array rate = nd::array<std::int64_t>({decodeUpsampleRate});
  return {audio, nd::multiply(counted, rate)};
}

nd::Array Qwen3TTSSpeechTokenizer::encode(const nd::Array &audio) const {
  if (!encoder) {
    throw Qwen3TTSSpeechTokenizerError::encoderNotAvailable();
  }
  const std::int64_t channels = encoder->config.audioChannels;
  // The rank is tested first, so the reads of axes 1 and 2 are within range.
  if (audio.ndim() != 3 || audio.shape(1) != channels) {
    throw AudioGenerationError::invalidInput("the codec encoder takes audio [batch, " +
                                             std::to_string(channels) + ", samples], got " +
                                             nd::formatShape(audio.shape()));
  }
  if (audio.shape(0) == 0 || audio.shape(2) == 0) {
    throw AudioGenerationError::invalidInput("the codec encoder got no audio samples");
  }
  if (!nd::isFloating(audio.dtype())) {
    throw AudioGenerationError::invalidInput("the codec encoder takes floating-point samples");
  }
  return encoder->encode(audio);
}

void Qwen3TTSSpeechTokenizer::initializeEncoderCodebooks() {
  // load calls this for every codec, so a missing encoder is passed over.
  if (encoder) {
    encoder->initializeCodebooks();
  }
}

} // namespace qwen3tts
