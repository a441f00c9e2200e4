#pragma once

// One loaded Qwen3-TTS model folder: the configuration, the talker with its code predictor, the
// text tokenizer and, when the folder has one, the speech codec of its speech_tokenizer/ folder.
// The talker's weights stand under "talker." in the folder's safetensors files.

#include "Array/Array.h"
#include "Array/Safetensors.h"
#include "NN/Module.h"
#include "Qwen3TTS/Core/AudioGenerationStream.h"
#include "Qwen3TTS/Models/GenerationArguments.h"
#include "Qwen3TTS/Models/Qwen3TTSModelConfig.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeakerEncoder.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizer.h"
#include "Qwen3TTS/Models/Qwen3TTSTalker.h"
#include "Tokenizer/Tokenizer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qwen3tts {

class Qwen3TTSModel : public nn::Module, public std::enable_shared_from_this<Qwen3TTSModel> {
public:
  // Loads the model folder at `path`: config.json, every "*.safetensors" file (merged in byte
  // order of their names, a later file winning), quantisation of the freshly built layers when
  // the configuration asks for it, the sanitised weights through a strict update, the pruned
  // vocabulary token map when the checkpoint has one, then the text tokenizer. Writes the
  // quantisation and token-map notices to standard output. Every failure passes on the error of
  // the step that failed (file system, ConfigurationError, nd::SafetensorsError, nn::LayerError,
  // talvoro::TokenizerError); a token map or tokenizer whose ids would reach past the text
  // embedding is refused with AudioGenerationError (invalid input).
  static std::shared_ptr<Qwen3TTSModel> fromPretrained(const std::filesystem::path &path);

  // Drops keys containing "position_ids" and brings 3-D convolution weights (keys containing
  // "weight" and "conv" or "speaker_encoder.fc") that are not channels-last to [out, kernel, in].
  // Every other entry passes unchanged.
  static nd::ArrayMap sanitize(const nd::ArrayMap &weights);

  // Whether a 3-D array (out, a, b) already is a channels-last convolution weight
  // (out, kernel, in): a = 1 and b > 64, or b = 1 and 1 < a <= 64, or a, b != 1 and a < b. Shared
  // with the codec's weight sanitising.
  static bool checkArrayShapeQwen3(const nd::Array &array);

  // Loads the text tokenizer from the folder unless one is set, and checks that every id it can
  // give has a row of the text embedding; then, when the folder has speech_tokenizer/, loads the
  // speech codec from it (Qwen3TTSSpeechTokenizer::load, whose errors pass on).
  void postLoadHook(const std::filesystem::path &modelDir);

  // The speaker encoder is present.
  bool hasVoiceCloning() const;
  // A "base" model whose speech codec can encode reference clips.
  bool supportsVoiceCloning() const;
  // The names of the configuration's built-in speakers, ascending.
  std::vector<std::string> supportedSpeakers() const;
  std::int64_t sampleRate() const { return config.sampleRate; }
  const std::string &ttsModelType() const { return config.ttsModelType; }

  // `embedding` as the prompt's speaker vector [1, 1, hidden_size]. Throws AudioGenerationError
  // (invalid input) "Speaker embedding has N values; the talker expects M" unless it holds
  // exactly the talker's hidden_size values.
  nd::Array speakerVector(const nd::Array &embedding) const;

  // The speaker embedding [batch, enc_dim] of `audio` ([samples] or [batch, samples]) at
  // `sampleRate`. Throws AudioGenerationError (invalid input) as the speaker encoder's extraction
  // does: another rate, no speaker encoder, a clip too short.
  nd::Array extractSpeakerEmbedding(const nd::Array &audio, std::int64_t sampleRate) const;

  // Generation with the model's speech tokenizer, as Qwen3TTSGenerator's operations of the same
  // names do. The model serves one generation at a time: a second caller waits for the first.
  nd::Array generateVoiceDesign(const std::string &text, const std::string &language,
                                const std::optional<std::string> &instruct,
                                const SamplingArguments &sampling, std::int64_t maxTokens,
                                const TokenCallback &onToken) const;
  nd::Array generateVoiceCloneXVector(const std::string &text, const nd::Array &referenceAudio,
                                      const std::string &language,
                                      const SamplingArguments &sampling, std::int64_t maxTokens,
                                      const TokenCallback &onToken,
                                      const CompletionCallback &onCompletion) const;
  nd::Array generateVoiceClone(const std::string &text, const nd::Array &referenceAudio,
                               const std::string &referenceText, const std::string &language,
                               const SamplingArguments &sampling, std::int64_t maxTokens,
                               const TokenCallback &onToken,
                               const CompletionCallback &onCompletion) const;

  // Several sequences of one prompt at once, as Qwen3TTSGenerator's batched operations do.
  std::vector<BatchedSpeech>
  generateVoiceCloneXVectorBatch(const std::string &text, const nd::Array &referenceAudio,
                                 const std::string &language,
                                 const std::vector<BatchedSequence> &sequences) const;
  std::vector<BatchedSpeech>
  generateVoiceCloneBatch(const std::string &text, const nd::Array &referenceAudio,
                          const std::string &referenceText, const std::string &language,
                          const std::vector<BatchedSequence> &sequences) const;

  // Returns at once a stream of the generation chosen by `tts_model_type` (as
  // Qwen3TTSGenerator::generate chooses), run on a thread of its own: one token event per frame,
  // then the info event, then the audio event; or an end with the error, after the token events
  // already sent. The thread keeps the model alive until it has finished and waits its turn like
  // any other generation.
  AudioGenerationStream
  generateStream(const std::string &text, const std::optional<std::string> &speaker,
                 const std::optional<std::string> &instruct, const std::string &language,
                 const SamplingArguments &sampling, std::int64_t maxTokens) const;

  const Qwen3TTSModelConfig config;
  const std::shared_ptr<Qwen3TTSTalkerForConditionalGeneration> talker;
  // Null when the configuration has no speaker-encoder section.
  const std::shared_ptr<Qwen3TTSSpeakerEncoder> speakerEncoder;
  // Set by postLoadHook; may be set before it.
  std::shared_ptr<const talvoro::Tokenizer> tokenizer;
  // Set by postLoadHook when the folder has speech_tokenizer/; null otherwise.
  std::shared_ptr<const Qwen3TTSSpeechTokenizer> speechTokenizer;

private:
  // The module tree without weights; validates the configuration first (ConfigurationError).
  explicit Qwen3TTSModel(const Qwen3TTSModelConfig &config);

  // Quantises every linear layer and the embeddings named in `quantizedEmbeddings` with the
  // configuration's setting, then writes the notice.
  void quantizeLayers(const std::vector<std::string> &quantizedEmbeddings);
  // Stores a checked token map on the talker and writes its notice.
  void setTextTokenMap(const nd::Array &map);
  void checkTokenizerIds(const std::filesystem::path &modelDir) const;

  // The body of a stream's thread: the generation with a token event per frame, and its
  // statistics.
  std::pair<AudioGenerationInfo, nd::Array>
  streamedGeneration(const std::string &text, const std::optional<std::string> &speaker,
                     const std::optional<std::string> &instruct, const std::string &language,
                     const SamplingArguments &sampling, std::int64_t maxTokens,
                     AudioGenerationStream &stream) const;

  // Held for a whole generation.
  mutable std::mutex generationMutex_;
};

} // namespace qwen3tts
