/*
 * Renders one or more takes of a script in the voice of a reference recording, checks each attempt
 * and writes the accepted ones as WAV files. generateTakes runs the work as one executor task and
 * waits for it: conditions() prepares once what the takes share, renderRound() renders the
 * undecided takes as one batch and judges them, and publish() hands over the outcomes in take
 * order. A take passes between these steps as a TakeState, which gathers its records and its best
 * candidate or its error until it is decided. The loaded model outlives a run in loaded_, until
 * another replaces it or the idle release drops it. The first failure published ends the run, and
 * the takes after it get no callback.
 */
#include "Talvoro/Engines/QwenCloneEngine.h"

#include "Array/Memory.h"
#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/Engines/CloneEngineError.h"
#include "Talvoro/Engines/CloneRoundProgress.h"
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

Q_LOGGING_CATEGORY(logCategory, "talvoro.voice-generation")

constexpr int referenceSampleRate = 24000;
constexpr double referencePadding = 0.04;
constexpr double framesPerSecond = 12.5;
constexpr std::int64_t minimumExpectedFrames = 18;
constexpr float repetitionPenalty = 1.05f;
constexpr std::int64_t maximumTokens = 8192;
constexpr std::uint64_t seedStep = 0x9E3779B97F4A7C15ULL;
// A take's progress: the shared set-up up to 0.08, its first attempt up to 0.92 (0.96 when it is
// the only one), the retries up to 0.96, then writing.
constexpr double attemptsStart = 0.08;
constexpr double firstAttemptEnd = 0.92;
constexpr double retriesEnd = 0.96;

// Counts characters as a reader sees them: a letter followed by a combining accent is two code
// points but counts once. The root locale keeps the result independent of the user's settings.
std::int64_t graphemeCount(std::string_view text) {
  const icu::UnicodeString utf16 = UnicodeText::utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    // Without a break iterator, code points serve as an approximation, which can only be the same
    // or higher.
    return utf16.countChar32();
  }
  characters->setText(utf16);
  std::int64_t count = 0;
  // The iterator starts at the boundary before the text, and each step reaches the end of one more
  // character; empty text gives 0.
  while (characters->next() != icu::BreakIterator::DONE) {
    ++count;
  }
  return count;
}

std::vector<float> floatSamples(const nd::Array &array) {
  // Flattens first, so a result of any shape, such as 1 by 48000, becomes one plain run of 48000
  // samples.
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
  // Infinity and NaN are written as words and must not get a decimal part.
  if (!std::isfinite(value) || text.find('.') != std::string::npos) {
    return text;
  }
  // The decimal part goes before an exponent, not after it: 3 becomes 3.0, and 1e+20 becomes
  // 1.0e+20.
  const std::size_t exponent = text.find('e');
  text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
  return text;
}

bool logsCandidatesToStandardOutput() {
  const char *value = std::getenv("TALVORO_LOG_CLONE_CANDIDATES");
  // Only the exact value 1 turns the extra output on; unset, empty or any other text leaves it
  // off.
  return value && std::strcmp(value, "1") == 0;
}

const char *boolText(bool value) {
  return value ? "true" : "false";
}

// What one attempt measured, for the log lines.
struct AttemptRecord {
  // renderRound fills this struct by position, so a new or moved field must be matched there, or
  // values of similar types change places without an error.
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
  // These lines use key=value pairs and numbers that read back exactly, unlike the six fixed
  // decimals of the log line above.
  const std::string line =
      "CLONE_CANDIDATE take=" + std::to_string(r.takeNumber) +
      " attempt=" + std::to_string(r.attempt) + " assessment=" + std::string(name(r.assessment)) +
      " speakerConsistency=" + roundTripNumber(r.speakerConsistency) +
      " reachedEOS=" + boolText(r.reachedEndOfSpeech) +
      " duration=" + roundTripNumber(r.audioSeconds) +
      " zcr=" + roundTripNumber(r.quality.activeZeroCrossingRate) +
      " gritFrames=" + roundTripNumber(r.quality.highFrequencyFrameFraction) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is usually buffered in full when it goes to a pipe or a file; flushing lets a
  // reader see each attempt as it is logged.
  std::fflush(stdout);
}

// Scripts expected to last less than this count as short; a take longer than its script by less
// than the excess has a fixed lead-in or tail that more words make small.
constexpr double shortScriptSeconds = 3;
constexpr double fixedExcessSeconds = 1.5;

// Whether every attempt of a short script passed every check but its length, running far longer
// than the script asks by a fixed excess: more words help there, where generating again would
// not.
bool refusedForAShortScript(const std::vector<AttemptRecord> &records, double expectedDuration) {
  // The check for no records is needed because all_of is true for an empty list. With 1 second
  // expected, an attempt of 2.2 seconds has an excess of 1.2, within the 1.5 allowed; one of 2.6
  // seconds does not count. A single attempt that fails in another way makes the whole answer
  // false.
  return !records.empty() && expectedDuration < shortScriptSeconds &&
         std::all_of(records.begin(), records.end(), [expectedDuration](const AttemptRecord &r) {
           return r.reachedEndOfSpeech && r.audioSeconds > expectedDuration &&
                  r.audioSeconds - expectedDuration < fixedExcessSeconds &&
                  r.durationDeviation > CloneCandidateRules::strictDurationDeviation &&
                  r.speakerConsistency >= r.requiredConsistency && !r.quality.shouldRetry() &&
                  !r.excessiveGrit && !r.dynamicsMismatch;
         });
}

std::string takeFileName(std::chrono::system_clock::time_point time, int takeNumber) {
  // Rounds down, also for times before 1970, so the millisecond part stays from 0 to 999. For -1
  // ms the seconds become (-1 - 999) / 1000 = -1 and the rest is 999; plain division would give 0
  // seconds and -1.
  const auto milliseconds =
      std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const auto seconds = static_cast<std::time_t>(milliseconds >= 0 ? milliseconds / 1000
                                                                  : (milliseconds - 999) / 1000);
  const auto millisecond = static_cast<int>(milliseconds - static_cast<long long>(seconds) * 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[96];
  // Local time, with each part padded to a fixed width so that names sort by time; tm counts years
  // from 1900 and months from 0.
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
    // Every other kind goes on to renderRound, where it becomes the take's error instead of a
    // failed attempt.
    if (error.kind() != qwen3tts::AudioGenerationError::Kind::invalidInput) {
      throw;
    }
    return std::nullopt;
  }
}

// The attempts of one round in one batch, a single take too: each draws from its own seed, and
// the codec reports its decoding.
std::vector<qwen3tts::BatchedSpeech>
generateRound(SpeechModel &model, const std::string &script, const nd::Array &referenceAudio,
              const std::string &conditioning, const std::string &language,
              const std::vector<qwen3tts::BatchedSequence> &sequences) {
  // Empty conditioning text means that no usable transcript exists, so the voice comes from the
  // speaker embedding alone.
  return conditioning.empty()
             ? model.generateVoiceCloneXVectorBatch(script, referenceAudio, language, sequences)
             : model.generateVoiceCloneBatch(script, referenceAudio, conditioning, language,
                                             sequences);
}

bool isTaken(const fs::path &path) {
  std::error_code error;
  // Looks at the link itself, so a symbolic link whose target is gone still counts as taken.
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// Empties the array library's buffer cache on every way out of a take.
struct ArrayCacheClearing {
  ArrayCacheClearing() = default;
  // Not copyable, so that one guard clears the cache once, at the end of its scope.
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

// A batch of one. The callback can write to a local variable because generateTakes returns only
// after the task has ended, and the take's error is then thrown to the caller as if it had been
// raised here.
fs::path QwenCloneEngine::generate(const CloneTakeRequest &request) {
  CloneTakeOutcome outcome;
  generateTakes({request},
                [&outcome](std::size_t, const CloneTakeOutcome &take) { outcome = take; });
  if (outcome.error) {
    std::rethrow_exception(outcome.error);
  }
  return outcome.file;
}

void QwenCloneEngine::generateTakes(const std::vector<CloneTakeRequest> &requests,
                                    const CloneTakeCallback &onTake) {
  // The task captures the arguments by reference, which holds only because get() waits for it;
  // onTake and the progress callbacks are called from inside the task.
  executor_
      .submit<bool>([&] {
        // The buffers a run leaves cached are sized by its own script; the next run's are other
        // sizes, so they would pile up run after run.
        const ArrayCacheClearing clearing;
        renderTakes(requests, onTake);
        return true;
      })
      .get();
}

void QwenCloneEngine::scheduleIdleRelease() {
  // renderTakes cancels this when a new run starts, and nothing in a run schedules it again, so it
  // has to be requested after each one.
  executor_.scheduleDelayed(idleReleaseDelay, [this] { releaseLoadedModel(); });
}

fs::path QwenCloneEngine::takeFileURL(const fs::path &folder, int takeNumber,
                                      std::chrono::system_clock::time_point time) {
  fs::path url = folder / takeFileName(time, takeNumber);
  // Moves the time on by a millisecond until the name is free. The whole name is built again each
  // time, so 999 rolls over into the next second.
  while (isTaken(url)) {
    time += std::chrono::milliseconds(1);
    url = folder / takeFileName(time, takeNumber);
  }
  return url;
}

SpeechModel &QwenCloneEngine::modelFor(const fs::path &preparedFolder) {
  const std::string path = preparedFolder.string();
  // The model is reused as long as the prepared folder's path stays the same, compared as text;
  // changed files under the same path do not cause a reload.
  if (loaded_ && loaded_->path == path) {
    return *loaded_->model;
  }
  std::shared_ptr<SpeechModel> model = load_(preparedFolder);
  // Checked before loaded_ is replaced, so choosing a model that cannot clone leaves the earlier
  // one loaded.
  if (!model->supportsVoiceCloning()) {
    throw CloneEngineError(CloneEngineError::Kind::incompatibleModel);
  }
  loaded_ = LoadedModel{std::move(model), path};
  return *loaded_->model;
}

void QwenCloneEngine::releaseLoadedModel() {
  // The model goes first, so that buffers it gives back to the cache are cleared as well. Like
  // modelFor, this runs as an executor task; keep any new use of loaded_ there too.
  loaded_.reset();
  nd::clearCache();
}

// What the takes of one call share.
struct QwenCloneEngine::Conditions {
  // Owned by loaded_, so it is valid only until the model is replaced or released.
  SpeechModel *model = nullptr;
  std::string script;
  std::string language; // lower-cased
  bool transcriptMode = false;
  // Empty exactly when transcriptMode is false.
  std::string conditioning;
  double expectedDuration = 0;
  double expectedFrames = 0;
  double frameBudget = 0;
  // Seconds of the trimmed reference clip.
  double referenceSeconds = 0;
  double minimumDuration = 0;
  std::int64_t sampleRate = 0;
  // The trimmed samples; referenceAudio holds the same ones as an array for the model.
  std::vector<float> reference;
  nd::Array referenceAudio;
  GeneratedAudioQualityReport referenceQuality;
  double referenceCrest = 0;
  double referenceJump = 0;
  int attempts = 1;
  std::vector<float> referenceEmbedding;
  double requiredConsistency = 0;
  // Sampling for the first attempt; retry holds the narrower one for all later attempts.
  qwen3tts::SamplingArguments first;
  qwen3tts::SamplingArguments retry;
};

// One take of a call while its attempts are rendered and until it is reported.
struct QwenCloneEngine::TakeState {
  // Points into the caller's list, which lives until the blocking call returns.
  const CloneTakeRequest *request = nullptr;
  std::uint64_t seed = 0;
  // The best strict attempt so far; attempts with a lower assessment are never stored here.
  std::optional<CloneCandidate> kept;
  std::vector<AttemptRecord> records;
  // The model's or the file system's error, which ends the take.
  std::exception_ptr error;
  // No attempt is left to render: a strict one was kept, the take failed or every attempt ran.
  bool decided = false;
  // Lets log() be called after each round without writing a record twice.
  std::size_t logged = 0; // records already written to the log

  // Writes the records not yet written.
  void log() {
    for (; logged < records.size(); ++logged) {
      logAttempt(records[logged]);
    }
  }

  void report(double fraction) const {
    if (request->progress) {
      request->progress(fraction);
    }
  }
};

QwenCloneEngine::Conditions QwenCloneEngine::conditions(const CloneTakeRequest &request,
                                                        const std::function<void(double)> &report) {
  Conditions c;
  // Preparing and loading come first, and the work below needs the model for its sample rate,
  // frame budget and speaker embedding.
  const fs::path prepared = prepare_(request.modelURL, QwenModelIntegrityProfile::base);
  c.model = &modelFor(prepared);
  report(0.05);

  c.reference = AudioSampleProcessor::trimSilence(
      floatSamples(qwen3tts::loadAudioArray(request.referenceURL).second), referenceSampleRate,
      referencePadding);
  const SpeechDeliveryTuning tuning(request.deliveryAmount);
  c.script = SpeechTextNormalizer::normalize(request.text, request.language, request.replacements);
  // Tested after normalising, since the replacements can leave nothing of a text that was not
  // empty.
  if (UnicodeText::trimmed(c.script).empty()) {
    throw CloneEngineError(CloneEngineError::Kind::emptyText);
  }

  c.sampleRate = c.model->sampleRate();
  // Measured after trimming, so silence cut from the ends does not count when the transcript is
  // judged against the clip's length.
  const double referenceDuration =
      static_cast<double>(c.reference.size()) / static_cast<double>(c.sampleRate);
  c.referenceSeconds = referenceDuration;
  const std::string transcript = SpeechTranscript::sanitized(request.referenceText);
  c.conditioning = SpeechTranscript::conditioningText(transcript, referenceDuration);
  // A transcript was given but rejected for a clip of this length. The run goes on with speaker
  // conditioning instead of failing.
  if (!transcript.empty() && c.conditioning.empty()) {
    qCCritical(logCategory,
               "Ignoring an impossible reference transcript for %f seconds of audio; using "
               "transcript-free speaker conditioning",
               referenceDuration);
  }
  c.transcriptMode = !c.conditioning.empty();

  c.expectedDuration = estimatedSpeechDuration(c.script, request.language);
  // A script estimated at 4 seconds expects 4 * 12.5 = 50 frames. One of 1 second gives 12.5,
  // rounded to 13 and then raised to the minimum of 18.
  c.expectedFrames = static_cast<double>(std::max<std::int64_t>(
      minimumExpectedFrames, std::llround(c.expectedDuration * framesPerSecond)));
  c.frameBudget = static_cast<double>(c.model->frameBudget(c.script, maximumTokens));
  report(attemptsStart);

  // In seconds: a script of 19 characters may be as short as 0.35, one of 20 needs 0.8.
  c.minimumDuration = graphemeCount(c.script) < 20 ? 0.35 : 0.8;
  const auto rate = static_cast<int>(c.sampleRate);
  c.referenceQuality = AudioSampleProcessor::generatedAudioQuality(c.reference, rate);
  c.referenceCrest = AudioSampleProcessor::crestFactor(c.reference);
  c.referenceJump = AudioSampleProcessor::maximumSampleJumpRatio(c.reference);
  c.attempts = maximumAttemptCount(c.expectedDuration);
  c.referenceAudio = sampleArray(c.reference);
  // Computed once and compared with every attempt of every take; it needs referenceAudio from the
  // line above.
  c.referenceEmbedding = speakerEmbedding(c.referenceAudio, *c.model);
  c.requiredConsistency = requiredSpeakerConsistency(c.expectedDuration);

  c.first = {tuning.temperature, tuning.topK, tuning.topP, repetitionPenalty};
  // Retries draw more cautiously, within limits: a temperature of 0.8 becomes 0.68 but 0.65 stops
  // at 0.58, a topK of 30 stops at 24, and a topP of 0.98 is cut to 0.94.
  c.retry = {std::max(tuning.temperature - 0.12f, 0.58f), std::max(tuning.topK - 12, 24),
             std::min(tuning.topP, 0.94f), repetitionPenalty};
  c.language = request.language;
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  std::transform(c.language.begin(), c.language.end(), c.language.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return c;
}

void QwenCloneEngine::renderTakes(const std::vector<CloneTakeRequest> &requests,
                                  const CloneTakeCallback &onTake) {
  if (requests.empty()) {
    return;
  }
  // Sized once and never resized afterwards, because the rounds hold pointers to its elements.
  std::vector<TakeState> takes(requests.size());
  for (std::size_t t = 0; t < requests.size(); ++t) {
    takes[t].request = &requests[t];
  }
  const auto reportAll = [&takes](double fraction) {
    for (const TakeState &take : takes) {
      take.report(fraction);
    }
  };
  // The first request stands for all: its text, language, reference, model and delivery apply to
  // the whole run. The other requests add only their take number and progress callback.
  const CloneTakeRequest &request = requests.front();
  Conditions c;
  try {
    // An idle release left over from an earlier run would otherwise drop the model that this run
    // loads or reuses.
    executor_.cancelDelayed();
    reportAll(0.01);
    c = conditions(request, reportAll);
  } catch (...) {
    // A failed set-up concerns every take but is reported once, as the outcome of the first.
    onTake(0, {{}, std::current_exception()});
    return;
  }
  for (TakeState &take : takes) {
    // Uses the normalised script, so the seeds can be set only after conditions(); within a run
    // only the take number differs.
    take.seed = stableSeed(c.script, request.referenceURL.string(), take.request->takeNumber);
  }

  // Index of the first take not yet reported; publish moves it forward and it carries over from
  // round to round.
  std::size_t next = 0;
  for (int i = 0; i < c.attempts; ++i) {
    // A failed take ends the run once the takes before it are decided: the later ones are
    // dropped, so they are not rendered again.
    std::vector<TakeState *> round;
    // If take 1 of four fails while take 0 wants a retry, the next round holds take 0 alone.
    for (TakeState &take : takes) {
      if (take.error) {
        break;
      }
      if (!take.decided) {
        round.push_back(&take);
      }
    }
    if (round.empty()) {
      break;
    }
    renderRound(c, std::move(round), i);
    if (!publish(c, takes, next, onTake)) {
      return;
    }
  }
  // No attempts are left, so a take that still wanted a retry is settled with what it has: its
  // kept candidate, or a failure. Takes dropped after a failed one are marked too, but publish
  // stops at the failure before reaching them.
  for (TakeState &take : takes) {
    take.decided = true;
  }
  publish(c, takes, next, onTake);
}

void QwenCloneEngine::renderRound(const Conditions &c, std::vector<TakeState *> takes, int i) {
  const auto started = std::chrono::steady_clock::now();
  // A single attempt has the whole span; with retries, they share what the first leaves.
  const double first = c.attempts == 1 ? retriesEnd : firstAttemptEnd;
  const auto retrySpan = [&c, first](int retry) {
    // With three attempts, the second runs from 0.92 to 0.94 and the third from 0.94 to 0.96. The
    // max avoids a division by zero for a single attempt.
    return first + (retriesEnd - first) * retry / std::max(c.attempts - 1, 1);
  };
  const double start = i == 0 ? attemptsStart : retrySpan(i - 1);
  const double end = i == 0 ? first : retrySpan(i);
  const qwen3tts::SamplingArguments &sampling = i == 0 ? c.first : c.retry;

  // The reference clip's seconds count towards the prompt only when the transcript puts the clip
  // into it.
  CloneRoundProgress progress({takes.size(), c.expectedFrames, c.frameBudget,
                               c.transcriptMode ? c.referenceSeconds : 0});
  double reported = start;
  const auto report = [&] {
    const double fraction = start + (end - start) * progress.fraction();
    // Skips calls that would repeat the last value, including the round's start, which the round
    // before has already reached.
    if (fraction == reported) {
      return;
    }
    reported = fraction;
    for (const TakeState *take : takes) {
      take->report(fraction);
    }
  };
  // Written by the callbacks below, by index; it must keep its size while they can run.
  std::vector<std::uint8_t> reachedEndOfSpeech(takes.size(), 0);
  std::vector<qwen3tts::BatchedSequence> sequences;
  for (std::size_t t = 0; t < takes.size(); ++t) {
    // The first attempt uses the take's seed as it is, the second adds seedStep once, the third
    // twice. The unsigned sum wraps around, which is well defined. The callbacks refer to locals
    // of this function, so they must not be called after it returns.
    sequences.push_back({takes[t]->seed + static_cast<std::uint64_t>(i) * seedStep, sampling,
                         maximumTokens,
                         [&progress, &report, t](std::int64_t) {
                           progress.frame(t);
                           report();
                         },
                         [&progress, &report, &reachedEndOfSpeech, t](bool reached) {
                           reachedEndOfSpeech[t] = reached ? 1 : 0;
                           progress.completed();
                           report();
                         },
                         [&progress, &report, t](double share) {
                           progress.decoded(t, share);
                           report();
                         }});
  }
  std::vector<qwen3tts::BatchedSpeech> generated;
  try {
    generated =
        generateRound(*c.model, c.script, c.referenceAudio, c.conditioning, c.language, sequences);
  } catch (...) {
    // An exception from the batch as a whole belongs to no single take, so each one in the round
    // gets it.
    generated.assign(takes.size(), {{}, std::current_exception()});
  }

  std::vector<std::optional<AttemptRecord>> records(takes.size());
  std::vector<bool> retries(takes.size(), false);
  const auto rate = static_cast<int>(c.sampleRate);
  for (std::size_t t = 0; t < takes.size(); ++t) {
    TakeState &take = *takes[t];
    if (generated[t].error) {
      take.error = generated[t].error;
      continue;
    }
    try {
      // All checks below judge the polished audio, which is also what gets saved.
      std::vector<float> polished =
          AudioSampleProcessor::polishGeneratedAudio(floatSamples(generated[t].audio), rate);
      const GeneratedAudioQualityReport quality =
          AudioSampleProcessor::generatedAudioQuality(polished, rate);
      const std::optional<double> measured =
          measuredConsistency(c.referenceEmbedding, polished, c.sampleRate, *c.model);
      // Without a measurement, 0 stands in for the records, and the attempt is unusable whatever
      // its other values are.
      const double consistency = measured.value_or(0);
      const double duration =
          static_cast<double>(polished.size()) / static_cast<double>(c.sampleRate);
      const double deviation = durationDeviation(duration, c.expectedDuration);
      const bool grit = hasExcessiveGrit(quality, c.referenceQuality);
      const double crest = AudioSampleProcessor::crestFactor(polished);
      const double jump = AudioSampleProcessor::maximumSampleJumpRatio(polished);
      const bool mismatch =
          hasSevereDynamicsMismatch(crest, c.referenceCrest, jump, c.referenceJump);
      const bool reached = reachedEndOfSpeech[t] != 0;
      const CloneCandidateAssessment assessment =
          measured ? candidateAssessment(hasValidSamples(polished), duration, c.minimumDuration,
                                         deviation, reached, consistency, c.requiredConsistency,
                                         quality, grit, mismatch)
                   : CloneCandidateAssessment::unusable;
      if (assessment == CloneCandidateAssessment::strict) {
        const double score = candidateScore(consistency, quality, duration, c.expectedDuration);
        // On an equal score the earlier attempt stays. Moving the samples out is possible here
        // because everything after this uses only the numbers measured above.
        if (!take.kept || score > take.kept->score) {
          take.kept = CloneCandidate{std::move(polished), score};
        }
      }
      retries[t] = shouldRetryCandidate(assessment, deviation, quality);
      // The two zeros are the render time and the real-time factor, filled in once the whole round
      // has been timed.
      records[t] = AttemptRecord{take.request->takeNumber,
                                 i + 1,
                                 c.attempts,
                                 assessment,
                                 c.transcriptMode,
                                 consistency,
                                 c.requiredConsistency,
                                 reached,
                                 duration,
                                 0,
                                 0,
                                 deviation,
                                 quality,
                                 grit,
                                 crest,
                                 c.referenceCrest,
                                 jump,
                                 c.referenceJump,
                                 mismatch};
    } catch (...) {
      // Ends this take only; the checks of the others in the round go on.
      take.error = std::current_exception();
    }
    progress.checked(t);
    report();
  }

  // The round's takes were rendered together: each one's render time is the round's.
  const double renderSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (std::size_t t = 0; t < takes.size(); ++t) {
    TakeState &take = *takes[t];
    // A failed take may have no record, so this test has to come before the record is read. The
    // failure decides the take even if an earlier attempt was kept.
    if (take.error) {
      take.decided = true;
      continue;
    }
    AttemptRecord &record = *records[t];
    record.renderSeconds = renderSeconds;
    // Render time over audio length: 8 seconds of rendering for 4 seconds of audio gives 2. Empty
    // audio gives 0 instead of a division by zero.
    record.realTimeFactor = record.audioSeconds > 0 ? renderSeconds / record.audioSeconds : 0;
    take.records.push_back(record);
    take.decided = !retries[t];
  }
}

bool QwenCloneEngine::publish(const Conditions &c, std::vector<TakeState> &takes, std::size_t &next,
                              const CloneTakeCallback &onTake) {
  // Stops at the first undecided take. If take 1 is finished while take 0 is still retrying, take
  // 1 waits here and both go out once take 0 is decided.
  for (; next < takes.size() && takes[next].decided; ++next) {
    TakeState &take = takes[next];
    take.log();
    CloneTakeOutcome outcome;
    try {
      // The error comes before the kept candidate, and throwing it sends every failure, including
      // those of saving, through the one handler below.
      if (take.error) {
        std::rethrow_exception(take.error);
      }
      if (!take.kept) {
        throw CloneEngineError(refusedForAShortScript(take.records, c.expectedDuration)
                                   ? CloneEngineError::Kind::scriptTooShort
                                   : CloneEngineError::Kind::qualityThresholdNotMet);
      }
      // 0.96 marks the end of the attempts, also for a take that needed only one; 1.0 follows only
      // after the file has been written.
      take.report(retriesEnd);
      const fs::path folder = AudioPreprocessor::workingDirectory().parent_path() / "Generations";
      ApplicationFolders::create(folder);
      outcome.file = takeFileURL(folder, take.request->takeNumber);
      qwen3tts::saveAudioArray(sampleArray(take.kept->samples), static_cast<double>(c.sampleRate),
                               outcome.file);
      take.report(1.0);
    } catch (...) {
      onTake(next, {{}, std::current_exception()});
      // Tells renderTakes to end the run; the remaining takes are neither rendered nor reported.
      return false;
    }
    // Kept outside the try block, so an exception thrown by the callback itself does not cause a
    // second outcome for the same take.
    onTake(next, outcome);
  }
  // The next take's attempts so far: the log follows the takes in order.
  if (next < takes.size()) {
    takes[next].log();
  }
  return true;
}
