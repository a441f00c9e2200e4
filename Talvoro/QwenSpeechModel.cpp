/*
 * Adapts a loaded Qwen3 TTS model to the SpeechModel interface. Questions about the model and
 * speaker embeddings go straight to the model, while voice design runs through a generator built
 * on that model. The generator gets its codes turned into audio by a decoder function that wraps
 * the model's speech tokenizer.
 */
#include "Talvoro/QwenSpeechModel.h"

#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"

namespace {

class QwenSpeechModel final : public SpeechModel {
public:
  // The initializers read `model_`, not `model`, which is null once moved from.
  explicit QwenSpeechModel(std::shared_ptr<qwen3tts::Qwen3TTSModel> model)
      : model_(std::move(model))
      , generator_(*model_, speechDecoder(model_->speechTokenizer)) {}

  bool supportsVoiceCloning() const override { return model_->supportsVoiceCloning(); }
  std::string ttsModelType() const override { return model_->ttsModelType(); }
  std::int64_t sampleRate() const override { return model_->sampleRate(); }

  nd::Array extractSpeakerEmbedding(const nd::Array &audio, std::int64_t sampleRate) override {
    return model_->extractSpeakerEmbedding(audio, sampleRate);
  }

  nd::Array generateVoiceClone(const std::string &, const nd::Array &, const std::string &,
                               const std::string &, const qwen3tts::SamplingArguments &,
                               std::int64_t, const qwen3tts::TokenCallback &,
                               const qwen3tts::CompletionCallback &) override {
    throw qwen3tts::AudioGenerationError::generationFailed("Voice cloning is not built yet");
  }

  nd::Array generateVoiceCloneXVector(const std::string &, const nd::Array &, const std::string &,
                                      const qwen3tts::SamplingArguments &, std::int64_t,
                                      const qwen3tts::TokenCallback &,
                                      const qwen3tts::CompletionCallback &) override {
    throw qwen3tts::AudioGenerationError::generationFailed("Voice cloning is not built yet");
  }

  nd::Array generateVoiceDesign(const std::string &text, const std::string &language,
                                const std::string &instruct,
                                const qwen3tts::SamplingArguments &sampling, std::int64_t maxTokens,
                                const qwen3tts::TokenCallback &onToken) override {
    return generator_.generateVoiceDesign(text, language, instruct, sampling, maxTokens, onToken);
  }

private:
  // Without a codec the result is a default-constructed SpeechDecoder; otherwise it is a function
  // that decodes codes and passes on the audio with its lengths.
  static qwen3tts::SpeechDecoder
  speechDecoder(std::shared_ptr<const qwen3tts::Qwen3TTSSpeechTokenizer> codec) {
    if (!codec) {
      return {};
    }
    // Capturing the shared pointer by value keeps the codec alive for as long as any copy of the
    // decoder exists.
    return [codec](const nd::Array &codes) {
      auto decoded = codec->decode(codes);
      return qwen3tts::DecodedSpeech{decoded.audio, decoded.audioLengths};
    };
  }

  // Must stay declared before `generator_`: members are initialized in declaration order and
  // destroyed in reverse, so the model is there when the generator is built from it and outlives
  // it.
  std::shared_ptr<qwen3tts::Qwen3TTSModel> model_;
  qwen3tts::Qwen3TTSGenerator generator_;
};

} // namespace

std::shared_ptr<SpeechModel> loadQwenSpeechModel(const std::filesystem::path &folder) {
  return std::make_shared<QwenSpeechModel>(qwen3tts::Qwen3TTSModel::fromPretrained(folder));
}
