#pragma once

// The speech codec of a model folder (its speech_tokenizer/ subfolder): the decoder turns codec
// frames into a 24 kHz waveform and, when the folder's codec has one, the encoder turns a 24 kHz
// waveform into codec frames.

#include "Array/Array.h"
#include "NN/Module.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizerDecoder.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizerEncoder.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizerError.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"

#include <cstdint>
#include <filesystem>
#include <functional>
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
  // (sanitizeSpeechTokenizerWeights) and loaded strictly, every parameter made resident and the
  // encoder's codebooks initialised. Failures pass on unchanged: the file system's,
  // ConfigurationError, nd::SafetensorsError, and nn::UpdateError when the weights do not fit the
  // codec.
  static std::shared_ptr<Qwen3TTSSpeechTokenizer> load(const std::filesystem::path &folder);

  // Whether the codec can encode audio: its configuration has an encoder section.
  bool hasEncoder() const { return encoder != nullptr; }

  // Codec frames [B, T, Q] (Q = 16: codebook 0, the semantic code, first) to the waveform [B,
  // samples] and audioLengths: decodeUpsampleRate times the number of frames whose codebook-0
  // code is above 0, wherever they lie. Codes outside their codebooks, or of another shape, are
  // refused with std::invalid_argument. `progress` receives the share of the frames decoded.
  DecodedAudio decode(const nd::Array &codes,
                      const std::function<void(double)> &progress = {}) const;

  // A 24 kHz waveform [B, 1, samples] (float32, bfloat16 or float16) to its codec frames: uint32
  // codes [B, 16, ceil(samples / 1920)], codebook 0 (the semantic one) first. Each call keeps its
  // own state, so encoding never depends on an earlier call. Throws
  // Qwen3TTSSpeechTokenizerError (encoderNotAvailable) without an encoder, and
  // AudioGenerationError (invalidInput) for audio of another shape or without samples.
  nd::Array encode(const nd::Array &audio) const;

  // Derives the encoder's codebook tables from their loaded sums; nothing without an encoder.
  // load() calls it; until it runs every code comes out 0.
  void initializeEncoderCodebooks();

  const std::int64_t decodeUpsampleRate;
  const std::int64_t encodeDownsampleRate;
  const std::shared_ptr<Qwen3TTSSpeechTokenizerDecoder> decoder;
  // Null when the configuration has no encoder section.
  const std::shared_ptr<Qwen3TTSSpeechTokenizerEncoder> encoder;
};

} // namespace qwen3tts
