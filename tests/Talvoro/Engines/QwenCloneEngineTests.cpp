/*
 * Runs the cloning engine against a scripted model, so what a take sounds like, whether it reached
 * its end of speech and how it scores are chosen by the test. A test queues takes on the model and
 * sends requests through a lazily built engine. It then compares the recorded calls, loads,
 * progress reports, log lines and files with what those takes should lead to. The later tests do
 * the same for runs of three takes, where outcomes arrive through a callback, and compare a run
 * with the same takes rendered alone. Time for the idle release comes from a manual clock, so no
 * test waits for it.
 */
#include "Talvoro/Engines/QwenCloneEngine.h"

#include "Array/Memory.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/Engines/CloneEngineError.h"
#include "tests/Talvoro/Engines/ManualClock.h"
#include "tests/Talvoro/Engines/ScriptedSpeechModel.h"
#include "tests/Talvoro/Engines/TextPattern.h"
#include "tests/TalvoroCore/TemporaryHome.h"

#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>

namespace fs = std::filesystem;
using Kind = CloneEngineError::Kind;

namespace {

// One second of steady voiced sound: a take that passes every check for a short script.
std::vector<float> cleanSpeech(double seconds = 1.0) {
  // The length in samples is seconds times 24,000: 1.7 s gives 40,800 samples and 0.15 s gives
  // 3,600.
  std::vector<float> samples(static_cast<std::size_t>(seconds * 24000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // A 200 Hz sine at half of full scale: one period is 24,000 / 200 = 120 samples.
    samples[i] = 0.5f * static_cast<float>(std::sin(2 * 3.14159265358979 * 200 * i / 24000.0));
  }
  return samples;
}

void expectProgress(const std::vector<double> &actual, const std::vector<double> &expected) {
  // A fatal assertion leaves just this helper, which is enough to keep the loop below from
  // indexing past the shorter list; the calling test carries on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 1e-12) << "report " << i;
  }
}

// The reports rise at every step, start with the set-up's and end with `last`.
void expectRisingProgress(const std::vector<double> &actual, const std::vector<double> &last) {
  // More than both ends together, so the two ranges below stay inside the list and don't overlap.
  // With three closing values there must be at least seven reports, one of them between set-up and
  // close.
  ASSERT_GT(actual.size(), 3 + last.size());
  expectProgress({actual.begin(), actual.begin() + 3}, {0.01, 0.05, 0.08});
  expectProgress({actual.end() - static_cast<std::ptrdiff_t>(last.size()), actual.end()}, last);
  for (std::size_t i = 1; i < actual.size(); ++i) {
    // Strictly less: a fraction reported twice in a row fails as surely as one that falls.
    EXPECT_LT(actual[i - 1], actual[i]) << "report " << i;
  }
}

// The messages written to the engine's logging category while the test runs.
class LogCapture {
public:
  // Qt takes a plain function as its handler, so the handler finds this object through the static
  // `active_`, set before the handler is installed. One capture may live at a time: a second would
  // take over `active_`, and its end would leave the first with nothing to receive.
  LogCapture() {
    std::lock_guard lock(mutex_);
    active_ = this;
    previous_ = qInstallMessageHandler(&LogCapture::handle);
  }
  // The earlier handler goes back first, then `active_` is cleared under the lock. A message still
  // on its way through `handle` is either stored before that or finds null and is dropped.
  ~LogCapture() {
    qInstallMessageHandler(previous_);
    std::lock_guard lock(mutex_);
    active_ = nullptr;
  }

  // Returns a copy made under the lock, so a test can walk the lines while another thread still
  // logs.
  std::vector<std::pair<QtMsgType, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    std::lock_guard lock(mutex_);
    // Messages of another category, or of none, are dropped here and not passed on to the previous
    // handler.
    if (active_ && context.category &&
        std::string(context.category) == "talvoro.voice-generation") {
      active_->lines_.emplace_back(type, message.toStdString());
    }
  }

  // Static because `handle` has to lock it before it knows whether a capture exists; it guards
  // both `active_` and the lines.
  static inline std::mutex mutex_;
  static inline LogCapture *active_ = nullptr;
  QtMessageHandler previous_ = nullptr;
  std::vector<std::pair<QtMsgType, std::string>> lines_;
};

class QwenCloneEngineTest : public TemporaryHomeTest {
protected:
  void SetUp() override {
    // The base's set-up goes first, since the reference is written below its home folder. The clip
    // lasts two seconds, the length against which the transcript test judges its words.
    TemporaryHomeTest::SetUp();
    reference_ = home() / "reference.wav";
    writeReference(cleanSpeech(2.0));
    loader_.models[modelFolder_] = model_;
  }

  void writeReference(const std::vector<float> &samples) {
    qwen3tts::saveAudioArray(nd::array(samples, {static_cast<std::int64_t>(samples.size())}), 24000,
                             reference_);
  }

  // Builds the engine at the first call, then returns the same one, which is what lets tests
  // observe a model being reused. The folder check passes the path through and notes the profile
  // it was asked for, so the model folders need not exist on disk.
  QwenCloneEngine &engine() {
    if (!engine_) {
      engine_ = std::make_unique<QwenCloneEngine>(
          [this](const fs::path &folder, QwenModelIntegrityProfile profile) {
            profiles_.push_back(profile);
            return folder;
          },
          loader_.loader(), clock_);
    }
    return *engine_;
  }

  // Leaves the reference transcript unset, so a take is conditioned on the speaker unless the test
  // adds one. Progress of all requests goes into the one `progress_` list, which nothing clears: a
  // test that compares the whole list must make a single request.
  CloneTakeRequest request(std::string text = "Hello there.", int takeNumber = 1) {
    CloneTakeRequest request;
    request.text = std::move(text);
    request.referenceURL = reference_;
    request.modelURL = modelFolder_;
    request.language = "english";
    request.takeNumber = takeNumber;
    request.progress = [this](double fraction) { progress_.push_back(fraction); };
    return request;
  }

  // Gives the kind of the engine's own error. Another type of exception passes through and fails
  // the test; if nothing is thrown, the failure is recorded here and the returned kind merely
  // fills the return value.
  Kind failureOf(const CloneTakeRequest &request) {
    try {
      engine().generate(request);
    } catch (const CloneEngineError &error) {
      return error.kind();
    }
    ADD_FAILURE() << "no CloneEngineError";
    return Kind::modelMissing;
  }

  fs::path generationsFolder() const { return applicationFolder() / "Generations"; }

  fs::path reference_;
  // Just a key into the loader's models; no such folder is read.
  const fs::path modelFolder_ = "/models/base";
  std::shared_ptr<ScriptedSpeechModel> model_ = std::make_shared<ScriptedSpeechModel>();
  ScriptedModelLoader loader_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::vector<QwenModelIntegrityProfile> profiles_;
  std::vector<double> progress_;
  // Declared last and so destroyed first: its folder check writes to `profiles_` through `this`,
  // and it uses the loader and the clock above.
  std::unique_ptr<QwenCloneEngine> engine_;
};

TEST_F(QwenCloneEngineTest, StrictFirstAttemptIsWrittenAsTheTake) {
  model_->takes = {take(cleanSpeech())};
  // From here on this variable hides the helper `take()`, so the model's takes have to be scripted
  // before it.
  const fs::path take = engine().generate(request("Hello there.", 2));

  EXPECT_EQ(take.parent_path(), generationsFolder());
  EXPECT_TRUE(matchesPattern(take.filename().string(), "talvoro-####-##-##-######-###-take-2.wav"))
      << take;
  const auto [rate, samples] = qwen3tts::loadAudioArray(take);
  EXPECT_EQ(rate, 24000);
  // A second is 24,000 samples; the bound asks for most of it without fixing the exact length.
  EXPECT_GT(samples.size(), 20000);
  expectRisingProgress(progress_, {0.92, 0.96, 1.0});
  ASSERT_EQ(model_->calls.size(), 1u);
  EXPECT_EQ(profiles_, std::vector<QwenModelIntegrityProfile>{QwenModelIntegrityProfile::base});
}

TEST_F(QwenCloneEngineTest, NoStrictAttemptFailsWithoutWritingATake) {
  // The first never reached its end of speech; the second does not sound like the reference.
  model_->takes = {take(cleanSpeech(), false), take(cleanSpeech(), true, 0, 0.975)};
  // The speaker score of 0.975 is just short of the 0.98 that the engine's log line prints beside
  // the measured score.
  EXPECT_EQ(failureOf(request()), Kind::qualityThresholdNotMet);
  // The closing 0.96 is the last report, so a failed take never shows as complete.
  expectRisingProgress(progress_, {0.96});
  EXPECT_FALSE(fs::exists(generationsFolder()));
}

// "Hi." expects 0.8 s. Takes that pass every check but run far longer by a fixed excess say to
// add words; any other refusal, or an excess no words would absorb, says to try again.
TEST_F(QwenCloneEngineTest, AShortScriptWhoseTakesRunLongerByAFixedExcessAsksForMoreWords) {
  struct Case {
    const char *name;
    ScriptedSpeechModel::Take take;
    Kind failure;
  };
  // Against the expected 0.8 s, 1.7 s is 0.9 s too long and 3.8 s is 3 s too long. The first three
  // cases have the same length, so the missing end of speech or the low speaker score alone
  // changes the answer.
  for (const Case &c : std::vector<Case>{
           {"half a second more than twice", take(cleanSpeech(1.7)), Kind::scriptTooShort},
           {"no end of speech", take(cleanSpeech(1.7), false), Kind::qualityThresholdNotMet},
           {"another voice", take(cleanSpeech(1.7), true, 0, 0.9), Kind::qualityThresholdNotMet},
           {"three seconds more", take(cleanSpeech(3.8)), Kind::qualityThresholdNotMet},
       }) {
    // Both attempts get the same take, so the refusal doesn't depend on which of them the engine
    // goes by. The assignment also replaces whatever the previous case left in the queue.
    model_->takes = {c.take, c.take};
    EXPECT_EQ(failureOf(request("Hi.")), c.failure) << c.name;
  }
}

TEST_F(QwenCloneEngineTest, AnAttemptTooShortToMeasureIsUnusableAndTheLoopGoesOn) {
  // A few frames of speech: too short for the speaker encoder, though long enough to be polished.
  model_->shortestEmbeddedAudio = 4800;
  // 0.15 s is 3,600 samples, below the 4,800 set above, so the first attempt can't be embedded.
  model_->takes = {take(cleanSpeech(0.15)), take(cleanSpeech())};
  const fs::path written = engine().generate(request());
  EXPECT_EQ(model_->calls.size(), 2u);
  // The full 24,000 samples show that the second attempt was written, not the short first one.
  EXPECT_EQ(qwen3tts::loadAudioArray(written).second.size(), cleanSpeech().size());

  // With both attempts too short, the call has to end in the ordinary quality refusal, not in an
  // error from the measuring.
  model_->takes = {take(cleanSpeech(0.15)), take(cleanSpeech(0.15))};
  EXPECT_EQ(failureOf(request()), Kind::qualityThresholdNotMet);
}

TEST_F(QwenCloneEngineTest, RetryUsesTheSecondSamplingAndKeepsAStrictRetry) {
  // The speaker score of 0.5 refuses the first attempt although it reached its end of speech,
  // which forces the retry.
  model_->takes = {take(cleanSpeech(), true, 0, 0.5), take(cleanSpeech())};
  CloneTakeRequest take = request();
  take.deliveryAmount = 0.1; // top-K 32, temperature 0.676, top-P 0.92
  engine().generate(take);

  ASSERT_EQ(model_->calls.size(), 2u);
  const auto &first = model_->calls[0].sampling;
  const auto &retry = model_->calls[1].sampling;
  EXPECT_EQ(first.topK, 32);
  EXPECT_FLOAT_EQ(first.temperature, 0.676f);
  EXPECT_FLOAT_EQ(first.topP, 0.92f);
  // The retry samples more narrowly, with top-K down from 32 to 24 and temperature from 0.676 to
  // 0.58, while top-P stays as the delivery amount set it.
  EXPECT_EQ(retry.topK, 24);
  EXPECT_FLOAT_EQ(retry.temperature, 0.58f);
  EXPECT_FLOAT_EQ(retry.topP, 0.92f);
  for (const auto &call : model_->calls) {
    EXPECT_FLOAT_EQ(call.sampling.repetitionPenalty, 1.05f);
    EXPECT_EQ(call.maxTokens, 8192);
  }
}

TEST_F(QwenCloneEngineTest, EveryFrameUpToTheBudgetMovesProgress) {
  // "Hello there." expects 0.9 s: 18 frames; the take runs on to 40 of its budget of 75.
  model_->takes = {take(cleanSpeech(), true, 40)};
  engine().generate(request());
  expectRisingProgress(progress_, {0.92, 0.96, 1.0});
  // Three reports of the set-up, one for each of the 40 frames and three at the close make at
  // least 46. The 22 frames past the expected 18 must count too, so progress can't stop at the
  // estimate.
  EXPECT_GE(progress_.size(), 3u + 40u + 3u);
}

TEST_F(QwenCloneEngineTest, BlankScriptFailsAfterTheModelIsReady) {
  EXPECT_EQ(failureOf(request(" \n\t")), Kind::emptyText);
  // The list ends at 0.05, before the 0.08 that a take with a usable script reports next: white
  // space alone counts as no script, and that is found after the load.
  expectProgress(progress_, {0.01, 0.05});
  EXPECT_EQ(loader_.loads.size(), 1u);
}

TEST_F(QwenCloneEngineTest, ModelIsReusedPerPreparedFolderAndAnIncompatibleOneIsRefused) {
  const fs::path other = "/models/other";
  const fs::path designer = "/models/designer";
  loader_.models[other] = std::make_shared<ScriptedSpeechModel>();
  // Loads like the others but can't clone, so the engine has to refuse it after loading.
  loader_.models[designer] = std::make_shared<ScriptedSpeechModel>("voice_design", false);
  // Three takes for the three requests that reach this model: two at the start and one after the
  // refusal.
  model_->takes = {take(cleanSpeech()), take(cleanSpeech()), take(cleanSpeech())};
  loader_.models[other]->takes = {take(cleanSpeech())};

  engine().generate(request());
  engine().generate(request());
  EXPECT_EQ(loader_.loads, std::vector<fs::path>{modelFolder_});

  CloneTakeRequest refused = request();
  refused.modelURL = designer;
  EXPECT_EQ(failureOf(refused), Kind::incompatibleModel);
  engine().generate(request()); // the earlier model is still loaded
  // The designer's folder appears because it had to be loaded to be judged. The base folder
  // doesn't appear a second time, so the refused model did not push out the one in use.
  EXPECT_EQ(loader_.loads, (std::vector<fs::path>{modelFolder_, designer}));

  CloneTakeRequest moved = request();
  moved.modelURL = other;
  engine().generate(moved);
  EXPECT_EQ(loader_.loads, (std::vector<fs::path>{modelFolder_, designer, other}));
}

TEST_F(QwenCloneEngineTest, AttemptsAreSeededByScriptReferenceAndTake) {
  // Four requests of two attempts each. None reaches its end of speech, so no request stops after
  // its first attempt.
  for (int i = 0; i < 8; ++i) {
    model_->takes.push_back(take(cleanSpeech(), false));
  }
  // Calls 0 and 1 belong to take 1, 2 and 3 to its repeat, 4 and 5 to take 2, and 6 and 7 to take
  // 3; the comparisons below rely on this order.
  for (int takeNumber : {1, 1, 2, 3}) {
    failureOf(request("Hello there.", takeNumber));
  }
  const auto &calls = model_->calls;
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].randomDraws, calls[2].randomDraws); // take 1 again, attempt 1
  EXPECT_EQ(calls[1].randomDraws, calls[3].randomDraws); // take 1 again, attempt 2
  EXPECT_NE(calls[0].randomDraws, calls[1].randomDraws);
  EXPECT_NE(calls[0].randomDraws, calls[4].randomDraws);
  EXPECT_NE(calls[4].randomDraws, calls[6].randomDraws);
}

TEST_F(QwenCloneEngineTest, LongScriptGetsASingleAttempt) {
  std::string script;
  for (int i = 0; i < 330; ++i) {
    script += "word ";
  }
  // 330 words at 2.7 per second: about 122 s.
  model_->takes = {take(cleanSpeech(), false), take(cleanSpeech(), false)};
  EXPECT_EQ(failureOf(request(script)), Kind::qualityThresholdNotMet);
  // A second take was queued, so a retry would show here as a second call.
  EXPECT_EQ(model_->calls.size(), 1u);
  EXPECT_NEAR(progress_.back(), 0.96, 1e-12);
}

TEST_F(QwenCloneEngineTest, TranscriptConditionsOnlyWhenItFitsTheClip) {
  struct Case {
    std::string transcript;
    std::string mode;
    bool logsError;
  };
  // For the two-second clip, five words make 2.5 a second, which fits, while the last transcript's
  // 29 words make 14.5. The empty one falls back to the speaker without an error, as there is
  // nothing to ignore.
  const std::vector<Case> cases = {
      {"", "speaker", false},
      {"Hello, this is my voice.", "transcript", false},
      {"A transcript far too long for two seconds of audio, with many many many words in it and "
       "more words, more words again and again until it cannot fit.",
       "speaker", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.transcript);
    model_->calls.clear();
    model_->takes = {take(cleanSpeech())};
    // Created anew for each case, so an error logged for one transcript can't count for the next.
    LogCapture log;
    CloneTakeRequest take = request();
    take.referenceText = c.transcript;
    engine().generate(take);
    ASSERT_EQ(model_->calls.size(), 1u);
    EXPECT_EQ(model_->calls[0].mode, c.mode);
    EXPECT_EQ(model_->calls[0].language, "english");
    bool loggedError = false;
    for (const auto &[type, line] : log.lines()) {
      // A critical line of any other wording fails the test too, so the flag can't be set by an
      // unrelated error.
      if (type == QtCriticalMsg) {
        loggedError = true;
        EXPECT_TRUE(line.starts_with("Ignoring an impossible reference transcript for 2.0"));
      }
    }
    EXPECT_EQ(loggedError, c.logsError);
  }
}

TEST_F(QwenCloneEngineTest, EachAttemptWritesItsLogLineAndOptionalStandardOutputLine) {
  // One refused and one strict attempt, so both kinds of line are written by a single request.
  model_->takes = {take(cleanSpeech(), false), take(cleanSpeech())};
  setVariable("TALVORO_LOG_CLONE_CANDIDATES", "1");
  LogCapture log;
  testing::internal::CaptureStdout();
  engine().generate(request("Hello there.", 3));
  // Taken before the first assertion that can leave the test, so a failure doesn't leave standard
  // output redirected.
  const std::string output = testing::internal::GetCapturedStdout();

  std::vector<std::string> info;
  for (const auto &[type, line] : log.lines()) {
    if (type == QtInfoMsg) {
      info.push_back(line);
    }
  }
  ASSERT_EQ(info.size(), 2u);
  EXPECT_TRUE(matchesPattern(
      info[0], "Candidate take=3 attempt=1/2 assessment=unusable conditioning=speaker "
               "speaker_consistency=1.000000/0.980000 reached_eos=false audio_seconds=* "
               "dynamics_mismatch=false"))
      << info[0];
  EXPECT_TRUE(info[1].starts_with("Candidate take=3 attempt=2/2 assessment=strict"));

  EXPECT_TRUE(matchesPattern(
      output, "CLONE_CANDIDATE take=3 attempt=1 assessment=unusable speakerConsistency=1.0 "
              "reachedEOS=false duration=#.#* zcr=#.#* gritFrames=#.#*\n"
              "CLONE_CANDIDATE take=3 attempt=2 assessment=strict speakerConsistency=1.0 "
              "reachedEOS=true duration=#.#* zcr=#.#* gritFrames=#.#*\n"))
      << output;
}

TEST_F(QwenCloneEngineTest, StandardOutputStaysQuietUnlessTheSwitchIsExactlyOne) {
  // Near misses of "1": the trailing space shows that the value is compared as it stands, without
  // trimming or reading it as a truth value.
  for (const char *value : {"0", "true", "1 "}) {
    setVariable("TALVORO_LOG_CLONE_CANDIDATES", value);
    model_->takes = {take(cleanSpeech())};
    testing::internal::CaptureStdout();
    engine().generate(request());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << value;
  }
}

TEST_F(QwenCloneEngineTest, IdleReleaseDropsTheModelAfterThreeMinutes) {
  for (int i = 0; i < 4; ++i) {
    model_->takes.push_back(take(cleanSpeech()));
  }
  engine().generate(request());
  engine().scheduleIdleRelease();
  // One second short of the limit, so the model must still be there.
  clock_->advance(std::chrono::seconds(179));
  engine().generate(request()); // within 180 s: still loaded, and the release is cancelled
  // Far past the limit, but no release has been scheduled since the last request, so the model
  // stays loaded.
  clock_->advance(std::chrono::seconds(600));
  engine().generate(request());
  EXPECT_EQ(loader_.loads.size(), 1u);

  engine().scheduleIdleRelease();
  // Exactly the limit: the manual clock counts a deadline as reached when the time equals it.
  clock_->advance(std::chrono::seconds(180));
  engine().generate(request());
  EXPECT_EQ(loader_.loads.size(), 2u);
}

TEST_F(QwenCloneEngineTest, ModelErrorEndsTheCall) {
  model_->takes = {take(cleanSpeech(), true, 0, 1, "Generation failed: No tokens generated"),
                   take(cleanSpeech())};
  try {
    engine().generate(request());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error &error) {
    EXPECT_STREQ(error.what(), "Generation failed: No tokens generated");
  }
  // The clean second take stays in the queue: an error from the model is passed on with its own
  // message and is not a reason to retry, unlike an attempt of poor quality.
  EXPECT_EQ(model_->calls.size(), 1u);
}

// The buffers a take leaves in the array library's cache are sized by its own script: kept, they
// would pile up over a long run of requests. Every way out of a take empties the cache.
TEST_F(QwenCloneEngineTest, EveryTakeLeavesTheArrayCacheEmpty) {
  const struct {
    const char *name;
    std::deque<ScriptedSpeechModel::Take> takes;
    bool fails;
  } cases[] = {
      {"a written take", {take(cleanSpeech())}, false},
      {"no strict attempt",
       {take(cleanSpeech(), false), take(cleanSpeech(), true, 0, 0.975)},
       true},
      {"a model error",
       {take(cleanSpeech(), true, 0, 1, "Generation failed: No tokens generated")},
       true},
  };
  for (const auto &c : cases) {
    model_->takes = c.takes;
    // `std::runtime_error` covers both ways to fail here, the engine's refusal and the model's own
    // error.
    if (c.fails)
      EXPECT_THROW(engine().generate(request()), std::runtime_error) << c.name;
    else
      EXPECT_NO_THROW(engine().generate(request())) << c.name;
    EXPECT_EQ(nd::cacheMemory(), 0u) << c.name;
  }
}

// The outcomes a run reported, in the order it reported them: the index with the file's name or
// the error's message.
struct RunOutcomes {
  // The index counts the requests from 0, so index 1 is take number 2.
  std::vector<std::pair<std::size_t, std::string>> reported;

  // The callback keeps a pointer to this object, which must therefore outlive the run.
  CloneTakeCallback callback() {
    return [this](std::size_t index, const CloneTakeOutcome &outcome) {
      if (!outcome.error) {
        reported.emplace_back(index, outcome.file.filename().string());
        return;
      }
      try {
        // An exception pointer gives no access to its message, so the error is thrown again and
        // caught here.
        std::rethrow_exception(outcome.error);
      } catch (const std::exception &error) {
        reported.emplace_back(index, error.what());
      }
    };
  }
};

std::vector<CloneTakeRequest> threeTakes(const std::function<CloneTakeRequest(int)> &request) {
  return {request(1), request(2), request(3)};
}

// On every road: a designed or cloned voice with its transcript, and a voice without one, alone
// or in a run of three.
TEST_F(QwenCloneEngineTest, EveryTakeOfARunDrawsFromItsOwnSeedOnEitherConditioning) {
  for (const std::string transcript : {"", "Hello, this is my voice."}) {
    // Cleared so that indices 0 to 2 mean this transcript's three takes.
    model_->calls.clear();
    model_->takes = {take(cleanSpeech()), take(cleanSpeech()), take(cleanSpeech())};
    RunOutcomes outcomes;
    engine().generateTakes(threeTakes([&](int t) {
                             CloneTakeRequest one = request("Hello there.", t);
                             one.referenceText = transcript;
                             return one;
                           }),
                           outcomes.callback());
    ASSERT_EQ(model_->calls.size(), 3u) << transcript;
    EXPECT_EQ(model_->calls[0].mode, transcript.empty() ? "speaker" : "transcript");
    EXPECT_NE(model_->calls[0].randomDraws, model_->calls[1].randomDraws) << transcript;
    EXPECT_NE(model_->calls[1].randomDraws, model_->calls[2].randomDraws) << transcript;
    // The third pair needs its own check: takes 1 and 3 could draw the same numbers while both
    // differ from take 2.
    EXPECT_NE(model_->calls[0].randomDraws, model_->calls[2].randomDraws) << transcript;
  }
}

TEST_F(QwenCloneEngineTest, ARunRendersTheSecondAttemptOnlyOfTakesWhoseFirstWasNotStrictInOrder) {
  // Round one: takes 1, 2 (no end of speech: unusable) and 3; round two: take 2 alone.
  model_->takes = {take(cleanSpeech()), take(cleanSpeech(), false), take(cleanSpeech()),
                   take(cleanSpeech())};
  LogCapture log;
  RunOutcomes outcomes;
  engine().generateTakes(threeTakes([this](int t) { return request("Hello there.", t); }),
                         outcomes.callback());

  // Three attempts rendered together, then a batch of one: the strict takes are not rendered
  // again.
  EXPECT_EQ(model_->batches, (std::vector<std::size_t>{3, 1}));
  ASSERT_EQ(model_->calls.size(), 4u);
  ASSERT_EQ(outcomes.reported.size(), 3u);
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_EQ(outcomes.reported[t].first, t);
    EXPECT_TRUE(outcomes.reported[t].second.ends_with("-take-" + std::to_string(t + 1) + ".wav"))
        << outcomes.reported[t].second;
  }
  std::vector<std::string> info;
  for (const auto &[type, line] : log.lines()) {
    if (type == QtInfoMsg) {
      // Cut before the assessment, which leaves the take and attempt numbers whose order is
      // compared.
      info.push_back(line.substr(0, line.find(" assessment")));
    }
  }
  // The lines follow the takes, not the rendering: take 2's retry was rendered last but is logged
  // before take 3's only attempt.
  EXPECT_EQ(info, (std::vector<std::string>{
                      "Candidate take=1 attempt=1/2", "Candidate take=2 attempt=1/2",
                      "Candidate take=2 attempt=2/2", "Candidate take=3 attempt=1/2"}));

  // Every attempt is the attempt that take renders alone: its seed and sampling values.
  const std::vector<ScriptedSpeechModel::Call> together = model_->calls;
  // The run's calls were copied above, so the list can start again for the takes rendered alone.
  model_->calls.clear();
  model_->takes = {take(cleanSpeech()), take(cleanSpeech(), false), take(cleanSpeech()),
                   take(cleanSpeech())};
  engine().generate(request("Hello there.", 1));
  engine().generate(request("Hello there.", 2));
  engine().generate(request("Hello there.", 3));
  ASSERT_EQ(model_->calls.size(), 4u);
  // The run renders 1, 2, 3 and then 2 again; alone, the order is 1, 2, 2 again, 3. So the run's
  // call 3 matches call 2 alone, and its call 2 matches call 3.
  for (const auto &[batched, alone] : {std::pair{0, 0}, {1, 1}, {3, 2}, {2, 3}}) {
    EXPECT_EQ(together[batched].randomDraws, model_->calls[alone].randomDraws) << batched;
    EXPECT_FLOAT_EQ(together[batched].sampling.temperature,
                    model_->calls[alone].sampling.temperature);
  }
}

TEST_F(QwenCloneEngineTest, AFailedSecondTakeKeepsTheFirstAndWritesNoFileForTheThird) {
  struct Case {
    const char *name;
    std::deque<ScriptedSpeechModel::Take> takes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no strict attempt",
       {take(cleanSpeech()), take(cleanSpeech(), false), take(cleanSpeech()),
        take(cleanSpeech(), false)},
       "Talvoro could not produce a clean, faithful take yet. Try generating again."},
      {"the model fails before take 1 is decided: take 3 is not rendered again",
       {take(cleanSpeech(), false),
        take(cleanSpeech(), true, 0, 1, "Generation failed: No tokens generated"),
        take(cleanSpeech(), false), take(cleanSpeech())},
       "Generation failed: No tokens generated"},
      {"the model fails on its retry",
       {take(cleanSpeech()), take(cleanSpeech(), false), take(cleanSpeech()),
        take(cleanSpeech(), true, 0, 1, "Generation failed: No tokens generated")},
       "Generation failed: No tokens generated"},
  };
  for (const Case &c : cases) {
    // Empties the folder between cases, so the listing below holds this case's files alone.
    fs::remove_all(generationsFolder());
    model_->takes = c.takes;
    RunOutcomes outcomes;
    engine().generateTakes(threeTakes([this](int t) { return request("Hello there.", t); }),
                           outcomes.callback());
    // Take 1's file and take 2's error; the run ends there and take 3 gets no report, even where
    // its attempt was strict.
    ASSERT_EQ(outcomes.reported.size(), 2u) << c.name;
    EXPECT_EQ(outcomes.reported[0].first, 0u) << c.name;
    EXPECT_EQ(outcomes.reported[1], (std::pair<std::size_t, std::string>{1, c.error})) << c.name;
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(generationsFolder())) {
      files.push_back(entry.path().filename());
    }
    EXPECT_EQ(files, (std::vector<fs::path>{outcomes.reported[0].second})) << c.name;
    // In each case the first round renders three attempts and the second one: take 2's retry in
    // the first and last case, take 1's in the middle one, where take 2 has already failed.
    EXPECT_EQ(model_->calls.size(), 4u) << c.name;
    model_->calls.clear();
  }
}

TEST_F(QwenCloneEngineTest, ARunThatCannotStartFailsItsFirstTake) {
  RunOutcomes outcomes;
  engine().generateTakes(threeTakes([this](int t) { return request(" \n", t); }),
                         outcomes.callback());
  // One report for the whole run: the blank script is found before anything is rendered, and takes
  // 2 and 3 are not reported as well.
  EXPECT_EQ(outcomes.reported, (std::vector<std::pair<std::size_t, std::string>>{
                                   {0, "Write something to create speech."}}));
  EXPECT_TRUE(model_->calls.empty());
}

TEST_F(QwenCloneEngineTest, TakeFileNamesUseTheLocalGregorianTimeAndNeverOverwrite) {
  // Fixes the local time zone, so that 1,700,000,000 seconds and 123 ms reads as 22:13:20.123 on
  // 14 November 2023 on any machine.
  setVariable("TZ", "UTC");
  tzset();
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const fs::path folder = home() / "takes";
  fs::create_directories(folder);
  struct Case {
    int takeNumber;
    std::string expected;
  };
  // The order matters, since each pass leaves its file for the next. Take 1 finds 123 taken and
  // moves on to 124, then to 125; take 2 has a name of its own and gets 123 again.
  for (const Case &c : std::vector<Case>{
           {1, "talvoro-2023-11-14-221320-123-take-1.wav"},
           {1, "talvoro-2023-11-14-221320-124-take-1.wav"},
           {1, "talvoro-2023-11-14-221320-125-take-1.wav"},
           {2, "talvoro-2023-11-14-221320-123-take-2.wav"},
       }) {
    const fs::path url = QwenCloneEngine::takeFileURL(folder, c.takeNumber, time);
    EXPECT_EQ(url, folder / c.expected);
    // Occupies the name; `takeFileURL` picks a free one, and without this file the next pass would
    // get the same name.
    writeText(url, "taken");
  }
  ::unsetenv("TZ");
  // Makes the C library read the zone again, so that later tests in this process don't stay on
  // UTC.
  tzset();
}

} // namespace
