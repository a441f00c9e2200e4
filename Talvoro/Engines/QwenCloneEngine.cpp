#include "Talvoro/Engines/QwenCloneEngine.h"

#include "Array/Memory.h"
#include "Array/Ops.h"
#include "Array/Random.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/Engines/CloneEngineError.h"
#include "Talvoro/Intake/AudioPreprocessor.h"
#include "TalvoroCore/Audio/AudioSampleProcessor.h"
#include "TalvoroCore/Foundation/ApplicationFolders.h"
#include "TalvoroCore/Text/SpeechDeliveryTuning.h"
#include "TalvoroCore/Text/SpeechTextNormalizer.h"
#include "TalvoroCore/Text/SpeechTranscript.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <QLoggingCategory>

#include <unicode/brkiter.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

namespace fs = std::filesystem;

namespace {

Q_LOGGING_CATEGORY(logCategory, "com.zelmorin.Talvoro.voice-generation")

constexpr int referenceSampleRate = 24000;
constexpr double referencePadding = 0.04;
constexpr double framesPerSecond = 12.5;
constexpr std::int64_t minimumExpectedFrames = 18;
constexpr float repetitionPenalty = 1.05f;
constexpr std::int64_t maximumTokens = 8192;
constexpr std::uint64_t seedStep = 0x9E3779B97F4A7C15ULL;
constexpr double attemptsStart = 0.08;
constexpr double attemptsWidth = 0.86;
constexpr double tokenShareCap = 0.985;

std::int64_t graphemeCount(std::string_view text) {
  const icu::UnicodeString utf16 = UnicodeText::utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    return utf16.countChar32();
  }
  characters->setText(utf16);
  std::int64_t count = 0;
  while (characters->next() != icu::BreakIterator::DONE) {
    ++count;
  }
  return count;
}

std::vector<float> floatSamples(const nd::Array &array) {
  return nd::astype(nd::reshape(array, {array.size()}), nd::DType::float32).toVector<float>();
}

nd::Array sampleArray(const std::vector<float> &samples) {
  return nd::array(samples, {static_cast<std::int64_t>(samples.size())});
}

// The shortest text that reads back to `value`, with at least one digit after the point.
std::string roundTripNumber(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (!std::isfinite(value) || text.find('.') != std::string::npos) {
    return text;
  }
  const std::size_t exponent = text.find('e');
  text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
  return text;
}

bool logsCandidatesToStandardOutput() {
  const char *value = std::getenv("TALVORO_LOG_CLONE_CANDIDATES");
  return value && std::strcmp(value, "1") == 0;
}

const char *boolText(bool value) {
  return value ? "true" : "false";
}

// What one attempt measured, for the log lines.
struct AttemptRecord {
  int takeNumber;
  int attempt;
  int attempts;
  CloneCandidateAssessment assessment;
  bool transcriptMode;
  double speakerConsistency;
  double requiredConsistency;
  bool reachedEndOfSpeech;
  double audioSeconds;
  double renderSeconds;
  double realTimeFactor;
  double durationDeviation;
  GeneratedAudioQualityReport quality;
  bool excessiveGrit;
  double crestFactor;
  double referenceCrestFactor;
  double jumpRatio;
  double referenceJumpRatio;
  bool dynamicsMismatch;
};

void logAttempt(const AttemptRecord &r) {
  qCInfo(logCategory,
         "Candidate take=%ld attempt=%ld/%ld assessment=%s conditioning=%s "
         "speaker_consistency=%f/%f reached_eos=%s audio_seconds=%f render_seconds=%f rtf=%f "
         "duration_deviation=%f retry_quality=%s excessive_grit=%s crest=%f/%f jump=%f/%f "
         "dynamics_mismatch=%s",
         static_cast<long>(r.takeNumber), static_cast<long>(r.attempt),
         static_cast<long>(r.attempts), std::string(name(r.assessment)).c_str(),
         r.transcriptMode ? "transcript" : "speaker", r.speakerConsistency, r.requiredConsistency,
         boolText(r.reachedEndOfSpeech), r.audioSeconds, r.renderSeconds, r.realTimeFactor,
         r.durationDeviation, boolText(r.quality.shouldRetry()), boolText(r.excessiveGrit),
         r.crestFactor, r.referenceCrestFactor, r.jumpRatio, r.referenceJumpRatio,
         boolText(r.dynamicsMismatch));
  if (!logsCandidatesToStandardOutput()) {
    return;
  }
  const std::string line =
      "CLONE_CANDIDATE take=" + std::to_string(r.takeNumber) +
      " attempt=" + std::to_string(r.attempt) + " assessment=" + std::string(name(r.assessment)) +
      " speakerConsistency=" + roundTripNumber(r.speakerConsistency) +
      " reachedEOS=" + boolText(r.reachedEndOfSpeech) +
      " duration=" + roundTripNumber(r.audioSeconds) +
      " zcr=" + roundTripNumber(r.quality.activeZeroCrossingRate) +
      " gritFrames=" + roundTripNumber(r.quality.highFrequencyFrameFraction) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string takeFileName(std::chrono::system_clock::time_point time, int takeNumber) {
  const auto milliseconds =
      std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const auto seconds = static_cast<std::time_t>(milliseconds >= 0 ? milliseconds / 1000
                                                                  : (milliseconds - 999) / 1000);
  const auto millisecond = static_cast<int>(milliseconds - static_cast<long long>(seconds) * 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "talvoro-%04d-%02d-%02d-%02d%02d%02d-%03d-take-%d.wav",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, millisecond, takeNumber);
  return buffer;
}

// The windowed speaker consistency of an attempt, or none when the model refuses its audio as
// input it cannot measure (too short for the speaker encoder): such an attempt is unusable, while
// the take may still come from another one.
std::optional<double> measuredConsistency(std::span<const float> referenceEmbedding,
                                          std::span<const float> candidate, std::int64_t sampleRate,
                                          SpeechModel &model) {
  try {
    return CloneCandidateRules::windowedSpeakerConsistency(referenceEmbedding, candidate,
                                                           sampleRate, model);
  } catch (const qwen3tts::AudioGenerationError &error) {
    if (error.kind() != qwen3tts::AudioGenerationError::Kind::invalidInput) {
      throw;
    }
    return std::nullopt;
  }
}

bool isTaken(const fs::path &path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// Empties the array library's buffer cache on every way out of a take.
struct ArrayCacheClearing {
  ArrayCacheClearing() = default;
  ArrayCacheClearing(const ArrayCacheClearing &) = delete;
  ArrayCacheClearing &operator=(const ArrayCacheClearing &) = delete;
  ~ArrayCacheClearing() { nd::clearCache(); }
};

} // namespace

QwenCloneEngine::QwenCloneEngine(ModelPreparer prepare, SpeechModelLoader load,
                                 std::shared_ptr<const MonotonicClock> clock)
    : prepare_(std::move(prepare))
    , load_(std::move(load))
    , executor_(std::move(clock)) {}

fs::path QwenCloneEngine::generate(const CloneTakeRequest &request) {
  return executor_
      .submit<fs::path>([this, &request] {
        // The buffers a take leaves cached are sized by its own script; the next take's are
        // other sizes, so they would pile up take after take.
        const ArrayCacheClearing clearing;
        return render(request);
      })
      .get();
}

void QwenCloneEngine::scheduleIdleRelease() {
  executor_.scheduleDelayed(idleReleaseDelay, [this] { releaseLoadedModel(); });
}

fs::path QwenCloneEngine::takeFileURL(const fs::path &folder, int takeNumber,
                                      std::chrono::system_clock::time_point time) {
  fs::path url = folder / takeFileName(time, takeNumber);
  while (isTaken(url)) {
    time += std::chrono::milliseconds(1);
    url = folder / takeFileName(time, takeNumber);
  }
  return url;
}

SpeechModel &QwenCloneEngine::modelFor(const fs::path &preparedFolder) {
  const std::string path = preparedFolder.string();
  if (loaded_ && loaded_->path == path) {
    return *loaded_->model;
  }
  std::shared_ptr<SpeechModel> model = load_(preparedFolder);
  if (!model->supportsVoiceCloning()) {
    throw CloneEngineError(CloneEngineError::Kind::incompatibleModel);
  }
  loaded_ = LoadedModel{std::move(model), path};
  return *loaded_->model;
}

void QwenCloneEngine::releaseLoadedModel() {
  loaded_.reset();
  nd::clearCache();
}

fs::path QwenCloneEngine::render(const CloneTakeRequest &request) {
  const auto report = [&request](double fraction) {
    if (request.progress) {
      request.progress(fraction);
    }
  };
  executor_.cancelDelayed();
  report(0.01);

  const fs::path prepared = prepare_(request.modelURL, QwenModelIntegrityProfile::base);
  SpeechModel &model = modelFor(prepared);
  report(0.05);

  const std::vector<float> reference = AudioSampleProcessor::trimSilence(
      floatSamples(qwen3tts::loadAudioArray(request.referenceURL).second), referenceSampleRate,
      referencePadding);
  const SpeechDeliveryTuning tuning(request.deliveryAmount);

  const std::string script =
      SpeechTextNormalizer::normalize(request.text, request.language, request.replacements);
  if (UnicodeText::trimmed(script).empty()) {
    throw CloneEngineError(CloneEngineError::Kind::emptyText);
  }

  const std::int64_t sampleRate = model.sampleRate();
  const double referenceDuration =
      static_cast<double>(reference.size()) / static_cast<double>(sampleRate);
  const std::string transcript = SpeechTranscript::sanitized(request.referenceText);
  const std::string conditioning =
      SpeechTranscript::conditioningText(transcript, referenceDuration);
  if (!transcript.empty() && conditioning.empty()) {
    qCCritical(logCategory,
               "Ignoring an impossible reference transcript for %f seconds of audio; using "
               "transcript-free speaker conditioning",
               referenceDuration);
  }
  const bool transcriptMode = !conditioning.empty();

  const double expectedDuration = estimatedSpeechDuration(script, request.language);
  const double expectedFrames = static_cast<double>(std::max<std::int64_t>(
      minimumExpectedFrames, std::llround(expectedDuration * framesPerSecond)));
  const std::uint64_t seed = stableSeed(script, request.referenceURL.string(), request.takeNumber);
  report(attemptsStart);

  const double minimumDuration = graphemeCount(script) < 20 ? 0.35 : 0.8;
  const auto rate = static_cast<int>(sampleRate);
  const GeneratedAudioQualityReport referenceQuality =
      AudioSampleProcessor::generatedAudioQuality(reference, rate);
  const double referenceCrest = AudioSampleProcessor::crestFactor(reference);
  const double referenceJump = AudioSampleProcessor::maximumSampleJumpRatio(reference);
  const int attempts = maximumAttemptCount(expectedDuration);
  const nd::Array referenceAudio = sampleArray(reference);
  const std::vector<float> referenceEmbedding = speakerEmbedding(referenceAudio, model);
  const double requiredConsistency = requiredSpeakerConsistency(expectedDuration);

  const qwen3tts::SamplingArguments first{tuning.temperature, tuning.topK, tuning.topP,
                                          repetitionPenalty};
  const qwen3tts::SamplingArguments retry{std::max(tuning.temperature - 0.12f, 0.58f),
                                          std::max(tuning.topK - 12, 24),
                                          std::min(tuning.topP, 0.94f), repetitionPenalty};
  const std::string language = [&] {
    std::string lower = request.language;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
  }();

  std::optional<CloneCandidate> kept;
  for (int i = 0; i < attempts; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const double start = attemptsStart + attemptsWidth * i / attempts;
    const double end = attemptsStart + attemptsWidth * (i + 1) / attempts;
    nd::random::seed(seed + static_cast<std::uint64_t>(i) * seedStep);
    const qwen3tts::SamplingArguments &sampling = i == 0 ? first : retry;

    std::int64_t tokens = 0;
    bool reachedEndOfSpeech = false;
    const qwen3tts::TokenCallback onToken = [&](std::int64_t) {
      ++tokens;
      if (request.progress) {
        request.progress(start +
                         (end - start) *
                             std::min(static_cast<double>(tokens) / expectedFrames, tokenShareCap));
      }
    };
    const qwen3tts::CompletionCallback onCompletion = [&](bool reached) {
      reachedEndOfSpeech = reached;
    };
    const nd::Array generated =
        transcriptMode ? model.generateVoiceClone(script, referenceAudio, conditioning, language,
                                                  sampling, maximumTokens, onToken, onCompletion)
                       : model.generateVoiceCloneXVector(script, referenceAudio, language, sampling,
                                                         maximumTokens, onToken, onCompletion);
    std::vector<float> polished =
        AudioSampleProcessor::polishGeneratedAudio(floatSamples(generated), rate);

    const GeneratedAudioQualityReport quality =
        AudioSampleProcessor::generatedAudioQuality(polished, rate);
    const std::optional<double> measured =
        measuredConsistency(referenceEmbedding, polished, sampleRate, model);
    const double consistency = measured.value_or(0);
    const double duration = static_cast<double>(polished.size()) / static_cast<double>(sampleRate);
    const double deviation = durationDeviation(duration, expectedDuration);
    const bool grit = hasExcessiveGrit(quality, referenceQuality);
    const double crest = AudioSampleProcessor::crestFactor(polished);
    const double jump = AudioSampleProcessor::maximumSampleJumpRatio(polished);
    const bool mismatch = hasSevereDynamicsMismatch(crest, referenceCrest, jump, referenceJump);
    const CloneCandidateAssessment assessment =
        measured ? candidateAssessment(hasValidSamples(polished), duration, minimumDuration,
                                       deviation, reachedEndOfSpeech, consistency,
                                       requiredConsistency, quality, grit, mismatch)
                 : CloneCandidateAssessment::unusable;
    if (assessment == CloneCandidateAssessment::strict) {
      const double score = candidateScore(consistency, quality, duration, expectedDuration);
      if (!kept || score > kept->score) {
        kept = CloneCandidate{std::move(polished), score};
      }
    }

    const double renderSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logAttempt({request.takeNumber, i + 1, attempts, assessment, transcriptMode, consistency,
                requiredConsistency, reachedEndOfSpeech, duration, renderSeconds,
                duration > 0 ? renderSeconds / duration : 0, deviation, quality, grit, crest,
                referenceCrest, jump, referenceJump, mismatch});
    report(end);
    if (!shouldRetryCandidate(assessment, deviation, quality)) {
      break;
    }
  }
  if (!kept) {
    throw CloneEngineError(CloneEngineError::Kind::qualityThresholdNotMet);
  }

  report(0.96);
  const fs::path folder = AudioPreprocessor::workingDirectory().parent_path() / "Generations";
  ApplicationFolders::create(folder);
  const fs::path url = takeFileURL(folder, request.takeNumber);
  qwen3tts::saveAudioArray(sampleArray(kept->samples), static_cast<double>(sampleRate), url);
  report(1.0);
  return url;
}
