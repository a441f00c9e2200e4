/*
 * Designs a voice by rendering the same text with two sampling settings and keeping the take with
 * the lower penalty. generate queues the work on the executor and waits for it; render then checks
 * the description, obtains the model through modelFor, scores each take with takePenalty and
 * writes the winner to a WAV file. The loaded model is shared state that only executor jobs touch,
 * which is why it needs no lock. It stays loaded between calls until release drops it or another
 * folder replaces it.
 */
#include "Talvoro/Engines/VoiceDesignEngine.h"

#include "Array/Memory.h"
#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/Engines/VoiceDesignEngineError.h"
#include "Talvoro/Intake/AudioPreprocessor.h"
#include "TalvoroCore/Audio/AudioSampleProcessor.h"
#include "TalvoroCore/Foundation/UUID.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <cmath>

namespace fs = std::filesystem;

namespace {

struct TakeSampling {
  float temperature;
  std::int64_t topK;
};

// Both are tried on every call, in this order; the second samples more conservatively, with a
// lower temperature and fewer candidates.
constexpr TakeSampling takes[] = {{0.72f, 40}, {0.62f, 32}};
constexpr float topP = 0.92f;
constexpr float repetitionPenalty = 1.08f;
constexpr std::int64_t maximumTokens = 2048;
// Serves twice: as the duration part for a take of unacceptable length, and as the limit the best
// take must stay below.
constexpr double unusablePenalty = 100;

// Automatic becomes English, the same choice VoiceDesignPrompt::sample makes for its sentence.
std::string modelLanguage(SpeechLanguage language) {
  if (language == SpeechLanguage::automatic) {
    return "english";
  }
  return std::string(language.rawValue());
}

struct Take {
  std::vector<float> samples;
  double penalty;
};

} // namespace

VoiceDesignEngine::VoiceDesignEngine(ModelPreparer prepare, SpeechModelLoader load)
    : prepare_(std::move(prepare))
    , load_(std::move(load))
    , executor_(MonotonicClock::system()) {}

fs::path VoiceDesignEngine::generate(const std::string &text, SpeechLanguage language,
                                     const std::string &instruction, const fs::path &modelURL) {
  // The job captures the arguments by reference, which holds only because get() blocks until the
  // job has finished.
  return executor_.submit<fs::path>([&] { return render(text, language, instruction, modelURL); })
      .get();
}

void VoiceDesignEngine::release() {
  executor_.submit<void>([this] {
    // The model goes first, so that the memory it gives back can be cleared from the cache as
    // well.
    loaded_.reset();
    nd::clearCache();
  });
}

double VoiceDesignEngine::takePenalty(double duration, const GeneratedAudioQualityReport &quality) {
  // Within range the length hardly counts beside a retry: 10 s gives 2 * 0.02 = 0.04, or 20.04
  // with a retry, before the anomaly score. A take of 3 s starts at 100.
  const double durationPart =
      duration >= 4 && duration <= 14 ? std::abs(duration - 8) * 0.02 : unusablePenalty;
  return durationPart + (quality.shouldRetry() ? 20 : 0) + quality.anomalyScore;
}

SpeechModel &VoiceDesignEngine::modelFor(const fs::path &preparedFolder) {
  const std::string path = preparedFolder.string();
  if (loaded_ && loaded_->path == path) {
    return *loaded_->model;
  }
  // loaded_ changes only after the new model has passed the type check, so a failed load keeps the
  // previous model. Until then both are in memory.
  std::shared_ptr<SpeechModel> model = load_(preparedFolder);
  if (model->ttsModelType() != "voice_design") {
    throw VoiceDesignEngineError(VoiceDesignEngineError::Kind::incompatibleModel);
  }
  loaded_ = LoadedModel{std::move(model), path};
  return *loaded_->model;
}

fs::path VoiceDesignEngine::render(const std::string &text, SpeechLanguage language,
                                   const std::string &instruction, const fs::path &modelURL) {
  const std::string instruct(UnicodeText::trimmed(instruction));
  // Checked before the model is prepared, so a blank description costs no loading.
  if (instruct.empty()) {
    throw VoiceDesignEngineError(VoiceDesignEngineError::Kind::emptyDescription);
  }
  SpeechModel &model = modelFor(prepare_(modelURL, QwenModelIntegrityProfile::voiceDesign));
  const std::int64_t sampleRate = model.sampleRate();

  std::optional<Take> best;
  for (const TakeSampling &take : takes) {
    const nd::Array generated = model.generateVoiceDesign(
        text, modelLanguage(language), instruct,
        {take.temperature, take.topK, topP, repetitionPenalty}, maximumTokens, {});
    std::vector<float> polished = AudioSampleProcessor::polishGeneratedAudio(
        nd::astype(nd::reshape(generated, {generated.size()}), nd::DType::float32)
            .toVector<float>(),
        static_cast<int>(sampleRate));
    const GeneratedAudioQualityReport quality = AudioSampleProcessor::generatedAudioQuality(
        polished, AudioSampleProcessor::targetSampleRate);
    const double duration = static_cast<double>(polished.size()) / static_cast<double>(sampleRate);
    const double penalty = takePenalty(duration, quality);
    // Strictly less, so on a tie the earlier take stays.
    if (!best || penalty < best->penalty) {
      best = Take{std::move(polished), penalty};
    }
    nd::clearCache();
  }
  // Written as a negated comparison so that a NaN penalty is refused too.
  if (!best || !(best->penalty < unusablePenalty)) {
    throw VoiceDesignEngineError(VoiceDesignEngineError::Kind::unusableResult);
  }
  const fs::path url = AudioPreprocessor::workingDirectory() /
                       ("designed-voice-" + UUID::random().uuidString() + ".wav");
  qwen3tts::saveAudioArray(
      nd::array(best->samples, {static_cast<std::int64_t>(best->samples.size())}),
      static_cast<double>(sampleRate), url);
  return url;
}
