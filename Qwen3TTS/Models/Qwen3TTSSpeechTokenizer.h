#pragma once

// The speech codec of a model folder (its speech_tokenizer/ subfolder): the decoder turns codec
// frames into a 24 kHz waveform.

#include "Array/Array.h"
#include "NN/Module.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizerDecoder.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace qwen3tts {

class Qwen3TTSSpeechTokenizer : public nn::Module {
public:
  // The waveform of decoded codec frames and, per batch row, how many of its samples count.
  struct DecodedAudio {
    nd::Array audio;        // float32 [B, decodeUpsampleRate · T] in [−1, 1]
    nd::Array audioLengths; // int64 [B]
  };

  // Builds the codec without weights. Throws ConfigurationError when the configuration has no
  // decoder section ("Decoder config is required") or sizes no codec can be built from.
  explicit Qwen3TTSSpeechTokenizer(const Qwen3TTSTokenizerConfig &config);

  // Loads the codec of a model folder's speech_tokenizer/ folder: its config.json and every
  // *.safetensors file in it (merged in name order, a later file winning), with the semantic
  // codebook size taken from the checkpoint's semantic codebook, the checkpoint remapped
  // (sanitizeSpeechTokenizerWeights) and loaded strictly, and every parameter made resident.
  // Failures pass on unchanged: the file system's, ConfigurationError, nd::SafetensorsError, and
  // nn::UpdateError when the weights do not fit the codec.
  static std::shared_ptr<Qwen3TTSSpeechTokenizer> load(const std::filesystem::path &folder);

  // Whether the codec can encode audio. No encoder is built yet.
  bool hasEncoder() const { return false; }

  // Codec frames [B, T, Q] (Q = 16: codebook 0, the semantic code, first) to the waveform [B,
  // samples] and audioLengths: decodeUpsampleRate times the number of frames whose codebook-0
  // code is above 0, wherever they lie. Codes outside their codebooks, or of another shape, are
  // refused with std::invalid_argument.
  DecodedAudio decode(const nd::Array &codes) const;

  const std::int64_t decodeUpsampleRate;
  const std::int64_t encodeDownsampleRate;
  const std::shared_ptr<Qwen3TTSSpeechTokenizerDecoder> decoder;
};

} // namespace qwen3tts
