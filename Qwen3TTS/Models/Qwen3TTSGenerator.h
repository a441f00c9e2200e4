#pragma once

// The speech-producing operations of a loaded model: text in, a mono 24 kHz waveform out, with
// the voice from a description, a built-in speaker or a given speaker vector. Every operation
// runs one frame loop: a talker step samples codebook 0, the code predictor fills the other
// codebooks, and the frame's summed code embeddings plus the next text position become the next
// input, until the end-of-speech code or the token budget. The frames are then decoded at once.

#include "Array/Array.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "Qwen3TTS/Models/Qwen3TTSPrompts.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qwen3tts {

// The speech tokenizer's decoding of codec frames [1, G, Q]: the waveform [1, samples] and the
// number of valid samples [1].
struct DecodedSpeech {
  nd::Array audio;
  nd::Array audioLengths;
};
using SpeechDecoder = std::function<DecodedSpeech(const nd::Array &codes)>;

// The sampling arguments every operation takes. Temperature 0 or below is greedy; topK and topP
// apply only when 0 < topK < vocabulary and 0 < topP < 1; the penalty acts on codebook 0 only.
struct SamplingArguments {
  float temperature = 0.0f;
  std::int64_t topK = 0;
  float topP = 0.0f;
  float repetitionPenalty = 1.0f;
};

using TokenCallback = std::function<void(std::int64_t token)>;
using CompletionCallback = std::function<void(bool reachedEnd)>;

class Qwen3TTSGenerator {
public:
  // Generates with `model`, which must outlive the generator; an empty speechDecoder stands for
  // a model without a speech tokenizer.
  Qwen3TTSGenerator(const Qwen3TTSModel &model, SpeechDecoder speechDecoder);

  // Frames generated at most: min(maxTokens, max(75, 6 × the text's token count)).
  static std::int64_t tokenBudget(std::int64_t maxTokens, std::int64_t textTokens);

  // Voice from a description; an absent or empty instruct designs without one.
  nd::Array generateVoiceDesign(const std::string &text, const std::string &language,
                                const std::optional<std::string> &instruct,
                                const SamplingArguments &sampling, std::int64_t maxTokens,
                                const TokenCallback &onToken) const;

  // Voice of a built-in speaker (matched in lower case against `spk_id`), or of speakerEmbedding
  // when given, which skips the speaker check.
  nd::Array generateCustomVoice(const std::string &text, const std::string &speaker,
                                const std::string &language,
                                const std::optional<std::string> &instruct,
                                const SamplingArguments &sampling, std::int64_t maxTokens,
                                const std::optional<nd::Array> &speakerEmbedding,
                                const TokenCallback &onToken,
                                const CompletionCallback &onCompletion) const;

  // Chooses the operation by the configuration's `tts_model_type`: "voice_design" needs an
  // instruct, "custom_voice" and "base" a speaker ("base" ignores the instruct), any other type
  // designs with the instruct as given.
  nd::Array generate(const std::string &text, const std::optional<std::string> &speaker,
                     const std::optional<std::string> &instruct, const std::string &language,
                     const SamplingArguments &sampling, std::int64_t maxTokens) const;

  // The number of ids the tokenizer makes of the text alone, without any template.
  std::int64_t textTokenCount(const std::string &text) const;

private:
  void checkSpeechTokenizer() const;
  nd::Array run(const std::string &text, const GenerationInputs &inputs,
                const SamplingArguments &sampling, std::int64_t maxTokens,
                const TokenCallback &onToken, const CompletionCallback &onCompletion) const;
  nd::Array decode(const nd::Array &codes) const;

  const Qwen3TTSModel &model_;
  SpeechDecoder speechDecoder_;
};

} // namespace qwen3tts
