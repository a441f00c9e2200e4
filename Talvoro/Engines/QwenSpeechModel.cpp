/*
 * Adapts a Qwen3TTSModel to the SpeechModel interface, so the engines can work without knowing the
 * concrete type. A folder goes through loadQwenSpeechModel, which loads the model and hands it to
 * qwenSpeechModel, which wraps it in the adapter. From then on the generation calls and the
 * embedding go straight to the wrapped model, with arguments, results and exceptions passed
 * through as they are. The adapter holds no state beyond its shared pointer to the model, so what
 * one call leaves behind for the next lives in the model itself.
 */
#include "Talvoro/Engines/QwenSpeechModel.h"

#include "Qwen3TTS/Models/ConfigurationError.h"
#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"

namespace {

// The model's own entry points, which take its generation lock, so an engine and any other caller
// of the same model take turns.
class QwenSpeechModel final : public SpeechModel {
public:
  // The pointer must not be null: the methods dereference it without a check.
  explicit QwenSpeechModel(std::shared_ptr<qwen3tts::Qwen3TTSModel> model)
      : model_(std::move(model)) {}

  bool supportsVoiceCloning() const override { return model_->supportsVoiceCloning(); }
  std::string ttsModelType() const override { return model_->ttsModelType(); }
  std::int64_t sampleRate() const override { return model_->sampleRate(); }
  std::int64_t frameBudget(const std::string &text, std::int64_t maxTokens) const override {
    // A generator is made around the model just for this call, to count the tokens of the text.
    // tokenBudget then combines that count with maxTokens, so the budget depends on the script as
    // well as on the caller's limit.
    return qwen3tts::Qwen3TTSGenerator::tokenBudget(
        maxTokens, qwen3tts::Qwen3TTSGenerator(*model_).textTokenCount(text));
  }

  nd::Array extractSpeakerEmbedding(const nd::Array &audio, std::int64_t sampleRate) override {
    return model_->extractSpeakerEmbedding(audio, sampleRate);
  }

  nd::Array generateVoiceClone(const std::string &text, const nd::Array &referenceAudio,
                               const std::string &referenceText, const std::string &language,
                               const qwen3tts::SamplingArguments &sampling, std::int64_t maxTokens,
                               const qwen3tts::TokenCallback &onToken,
                               const qwen3tts::CompletionCallback &onCompletion) override {
    return model_->generateVoiceClone(text, referenceAudio, referenceText, language, sampling,
                                      maxTokens, onToken, onCompletion);
  }

  // Takes no transcript, unlike generateVoiceClone, so a caller without reference text can use it.
  nd::Array generateVoiceCloneXVector(const std::string &text, const nd::Array &referenceAudio,
                                      const std::string &language,
                                      const qwen3tts::SamplingArguments &sampling,
                                      std::int64_t maxTokens,
                                      const qwen3tts::TokenCallback &onToken,
                                      const qwen3tts::CompletionCallback &onCompletion) override {
    return model_->generateVoiceCloneXVector(text, referenceAudio, language, sampling, maxTokens,
                                             onToken, onCompletion);
  }

  std::vector<qwen3tts::BatchedSpeech>
  generateVoiceCloneBatch(const std::string &text, const nd::Array &referenceAudio,
                          const std::string &referenceText, const std::string &language,
                          const std::vector<qwen3tts::BatchedSequence> &sequences) override {
    return model_->generateVoiceCloneBatch(text, referenceAudio, referenceText, language,
                                           sequences);
  }

  std::vector<qwen3tts::BatchedSpeech>
  generateVoiceCloneXVectorBatch(const std::string &text, const nd::Array &referenceAudio,
                                 const std::string &language,
                                 const std::vector<qwen3tts::BatchedSequence> &sequences) override {
    return model_->generateVoiceCloneXVectorBatch(text, referenceAudio, language, sequences);
  }

  // There is no completion callback here, so the caller is not told whether the end-of-speech
  // token was sampled.
  nd::Array generateVoiceDesign(const std::string &text, const std::string &language,
                                const std::string &instruct,
                                const qwen3tts::SamplingArguments &sampling, std::int64_t maxTokens,
                                const qwen3tts::TokenCallback &onToken) override {
    return model_->generateVoiceDesign(text, language, instruct, sampling, maxTokens, onToken);
  }

private:
  // Shared ownership: the model stays alive while this adapter or another holder keeps it, so
  // dropping the adapter frees it only when nobody else holds it.
  std::shared_ptr<qwen3tts::Qwen3TTSModel> model_;
};

} // namespace

std::shared_ptr<SpeechModel> loadQwenSpeechModel(const std::filesystem::path &folder) {
  try {
    // Only filesystem errors are translated below; a ConfigurationError thrown by the loader
    // itself leaves unchanged.
    return qwenSpeechModel(qwen3tts::Qwen3TTSModel::fromPretrained(folder));
  } catch (const std::filesystem::filesystem_error &failure) {
    // A configuration that cannot be read (missing, a folder in its place) leaves the folder as
    // unusable as one that reads but cannot be used.
    throw qwen3tts::ConfigurationError(qwen3tts::ConfigurationError::Kind::dataCorrupted, "",
                                       failure.what());
  }
}

std::shared_ptr<SpeechModel> qwenSpeechModel(std::shared_ptr<qwen3tts::Qwen3TTSModel> model) {
  return std::make_shared<QwenSpeechModel>(std::move(model));
}
