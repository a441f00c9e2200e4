#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizerEncoder.h"

#include <stdexcept>

namespace qwen3tts {

Qwen3TTSSpeechTokenizerEncoder::Qwen3TTSSpeechTokenizerEncoder(
    const Qwen3TTSTokenizerEncoderConfig &config)
    : config(config) {}

nd::Array Qwen3TTSSpeechTokenizerEncoder::encode(const nd::Array &) const {
  throw std::logic_error("codec encoder: not built yet");
}

void Qwen3TTSSpeechTokenizerEncoder::initializeCodebooks() {}

} // namespace qwen3tts
