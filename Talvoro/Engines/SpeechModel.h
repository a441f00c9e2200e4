#pragma once

#include "Array/Array.h"
#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What the synthesis engines use of a loaded speech model, and nothing more. The application's
// model is Qwen3TTSModel (QwenSpeechModel.h); engine tests script their own.
class SpeechModel {
public:
  virtual ~SpeechModel() = default;

  // A base model whose speech codec can encode reference clips.
  virtual bool supportsVoiceCloning() const = 0;
  // The `tts_model_type` of the model's config.json.
  virtual std::string ttsModelType() const = 0;
  // The rate of every waveform the model takes and gives.
  virtual std::int64_t sampleRate() const = 0;
  // The frames a generation of `text` makes at most when allowed `maxTokens`.
  virtual std::int64_t frameBudget(const std::string &text, std::int64_t maxTokens) const = 0;

  // The speaker embedding [batch, dimension] of `audio` ([samples] or [batch, samples]).
  virtual nd::Array extractSpeakerEmbedding(const nd::Array &audio, std::int64_t sampleRate) = 0;

  // `text` in the voice of `referenceAudio`, conditioned on its transcript `referenceText`.
  // `onToken` is called once per generated frame, `onCompletion` once before decoding with
  // whether the end-of-speech token was sampled. Returns mono samples at sampleRate().
  virtual nd::Array generateVoiceClone(const std::string &text, const nd::Array &referenceAudio,
                                       const std::string &referenceText,
                                       const std::string &language,
                                       const qwen3tts::SamplingArguments &sampling,
                                       std::int64_t maxTokens,
                                       const qwen3tts::TokenCallback &onToken,
                                       const qwen3tts::CompletionCallback &onCompletion) = 0;

  // The same with the speaker given by the embedding of `referenceAudio` alone.
  virtual nd::Array generateVoiceCloneXVector(
      const std::string &text, const nd::Array &referenceAudio, const std::string &language,
      const qwen3tts::SamplingArguments &sampling, std::int64_t maxTokens,
      const qwen3tts::TokenCallback &onToken, const qwen3tts::CompletionCallback &onCompletion) = 0;

  // Several takes of the same text and voice at once (1 to qwen3tts::maximumBatchedSequences),
  // each with its own seed, sampling values, budget and callbacks, its decoding reported to its
  // onDecoded. Each result is what the single-take call gives after
  // nd::random::seed(sequence.seed), or that take's own error.
  virtual std::vector<qwen3tts::BatchedSpeech>
  generateVoiceCloneBatch(const std::string &text, const nd::Array &referenceAudio,
                          const std::string &referenceText, const std::string &language,
                          const std::vector<qwen3tts::BatchedSequence> &sequences) = 0;
  virtual std::vector<qwen3tts::BatchedSpeech>
  generateVoiceCloneXVectorBatch(const std::string &text, const nd::Array &referenceAudio,
                                 const std::string &language,
                                 const std::vector<qwen3tts::BatchedSequence> &sequences) = 0;

  // `text` in a voice described in English by `instruct`.
  virtual nd::Array generateVoiceDesign(const std::string &text, const std::string &language,
                                        const std::string &instruct,
                                        const qwen3tts::SamplingArguments &sampling,
                                        std::int64_t maxTokens,
                                        const qwen3tts::TokenCallback &onToken) = 0;
};

// Loads the model folder at a path; throws what the loader throws.
using SpeechModelLoader =
    std::function<std::shared_ptr<SpeechModel>(const std::filesystem::path &folder)>;
