#pragma once

// The speech-producing operations of a loaded model: text in, a mono 24 kHz waveform out, with
// the voice from a description, a built-in speaker, a given speaker vector, a reference clip's
// speaker embedding (x-vector) or a reference clip with its transcript (in context). Every
// operation runs one frame loop: a talker step samples codebook 0, the code predictor fills the
// other codebooks, and the frame's summed code embeddings plus the next text position become the
// next input, until the end-of-speech code or the token budget. The frames are then decoded at
// once.

#include "Array/Array.h"
#include "Qwen3TTS/Models/GenerationArguments.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "Qwen3TTS/Models/Qwen3TTSPrompts.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qwen3tts {

// The speech tokenizer's decoding of codec frames [1, G, Q]: the waveform [1, samples] and the
// number of valid samples [1].
struct DecodedSpeech {
  nd::Array audio;
  nd::Array audioLengths;
};
// Decodes frames [1, G, Q], reporting the share decoded to `progress` when it is given.
using SpeechDecoder =
    std::function<DecodedSpeech(const nd::Array &codes, const DecodeProgress &progress)>;

class Qwen3TTSGenerator {
public:
  // Generates with `model`, which must outlive the generator, and its speech tokenizer's decoding
  // and encoding.
  explicit Qwen3TTSGenerator(const Qwen3TTSModel &model);
  // An empty speechDecoder stands for a model without a speech tokenizer, an empty speechEncoder
  // for a codec without an encoder.
  Qwen3TTSGenerator(const Qwen3TTSModel &model, SpeechDecoder speechDecoder,
                    SpeechEncoder speechEncoder = {});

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

  // Voice of the speaker embedding of referenceAudio (24 kHz, flattened to one dimension). Throws
  // AudioGenerationError (invalid input) "X-vector voice cloning requires a Base model" unless
  // `tts_model_type` is exactly "base", before any work; the embedding's errors pass on.
  nd::Array generateVoiceCloneXVector(const std::string &text, const nd::Array &referenceAudio,
                                      const std::string &language,
                                      const SamplingArguments &sampling, std::int64_t maxTokens,
                                      const TokenCallback &onToken,
                                      const CompletionCallback &onCompletion) const;

  // Voice of referenceAudio (24 kHz) with its transcript, in context: the clip's codes stand
  // before the generated ones for decoding, and the reference's share of the waveform is dropped.
  // Throws AudioGenerationError (model not initialised) without a speech tokenizer or without its
  // encoder; the prompt's errors pass on.
  nd::Array generateVoiceClone(const std::string &text, const nd::Array &referenceAudio,
                               const std::string &referenceText, const std::string &language,
                               const SamplingArguments &sampling, std::int64_t maxTokens,
                               const TokenCallback &onToken,
                               const CompletionCallback &onCompletion) const;

  // The x-vector and in-context operations for several sequences of one prompt at once (1 to
  // maximumBatchedSequences of them): the prompt is prefilled once and its key/value cache copied
  // into one row per sequence, then every step runs all rows still going through one pass over
  // the weights. A sequence leaves the batch at its end-of-speech code or its token budget. Each
  // result, in the order of `sequences`, is exactly what the single-sequence operation gives
  // after nd::random::seed(sequence.seed). Throws, for the whole batch, what the single
  // operation throws before its frame loop, and AudioGenerationError (invalid input) for a batch
  // of another size.
  std::vector<BatchedSpeech>
  generateVoiceCloneXVectorBatch(const std::string &text, const nd::Array &referenceAudio,
                                 const std::string &language,
                                 const std::vector<BatchedSequence> &sequences) const;
  std::vector<BatchedSpeech>
  generateVoiceCloneBatch(const std::string &text, const nd::Array &referenceAudio,
                          const std::string &referenceText, const std::string &language,
                          const std::vector<BatchedSequence> &sequences) const;

  // The leading samples of a decoded in-context waveform of `samples` samples that belong to the
  // reference: F / max(F + G, 1) of them in single precision, truncated; 0 when that is not
  // strictly between 0 and samples.
  static std::int64_t referenceShare(std::int64_t referenceFrames, std::int64_t generatedFrames,
                                     std::int64_t samples);

  // Chooses the operation by the configuration's `tts_model_type`: "voice_design" needs an
  // instruct, "custom_voice" and "base" a speaker ("base" ignores the instruct), any other type
  // designs with the instruct as given. onToken, when given, reaches whichever operation runs.
  nd::Array generate(const std::string &text, const std::optional<std::string> &speaker,
                     const std::optional<std::string> &instruct, const std::string &language,
                     const SamplingArguments &sampling, std::int64_t maxTokens,
                     const TokenCallback &onToken = {}) const;

  // The number of ids the tokenizer makes of the text alone, without any template.
  std::int64_t textTokenCount(const std::string &text) const;

  // Where the frame loop's random draws come from: the process-wide generator (one sequence, as
  // the single-sequence operations draw) or each sequence's own seed.
  enum class Draws { processWide, ownSeeds };

private:
  void checkSpeechTokenizer() const;
  // The frame loop of one sequence: codes [1, G, groups] after onCompletion; throws when no
  // frame was made.
  nd::Array generateFrames(const std::string &text, const GenerationInputs &inputs,
                           const SamplingArguments &sampling, std::int64_t maxTokens,
                           const TokenCallback &onToken,
                           const CompletionCallback &onCompletion) const;
  // The frame loop of a batch: each sequence's codes [1, G, groups], or its error.
  std::vector<std::pair<nd::Array, std::exception_ptr>>
  generateFramesBatch(const std::string &text, const GenerationInputs &inputs,
                      const std::vector<BatchedSequence> &sequences, Draws draws) const;
  // The decoded waveform [samples], cut to its valid length.
  nd::Array decode(const nd::Array &codes, const DecodeProgress &progress = {}) const;
  // The waveform of in-context generated codes [1, G, groups], without the reference's share.
  nd::Array decodeInContext(const ICLGenerationInputs &inputs, const nd::Array &generated,
                            const DecodeProgress &progress = {}) const;
  // checkSpeechTokenizer, and the encoder that in-context cloning needs.
  void checkSpeechEncoder() const;
  // The speaker embedding of a reference waveform at 24 kHz; only a Base model has the encoder.
  nd::Array xVectorEmbedding(const nd::Array &referenceAudio) const;

  const Qwen3TTSModel &model_;
  SpeechDecoder speechDecoder_;
  SpeechEncoder speechEncoder_;
};

} // namespace qwen3tts
