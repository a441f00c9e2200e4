/*
 * Takes the application model through generation runs, playback, export and stored projects, with
 * an engine, players and a timer that the test controls. The test fills in an EngineScript, the
 * engine follows it away from the test's thread, and the model's results arrive while the test
 * runs the event loop. Each player the model opens leaves a shared FakePlayback record, through
 * which the test moves the sound's time and sees the player go. Playback time is published when
 * the test ticks the timer by hand. A run that holds its takes needs one release of the gate for
 * each of them, or it does not end.
 */
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Talvoro/AppModel/AudioExport.h"
#include "Talvoro/Engines/CloneEngineError.h"
#include "TalvoroCore/Foundation/DefaultsValues.h"
#include "TalvoroCore/Library/ProjectLibrary.h"
#include "tests/Support/ManualTimer.h"
#include "tests/Talvoro/AppModel/AppModelTestSupport.h"
#include "tests/Talvoro/AppModel/TelemetrySink.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

namespace {

using Kind = AppModel::Phase::Kind;

// What the model's player did, as the test sees it; the test moves its time and its state.
struct FakePlayback {
  std::filesystem::path url;
  bool playing = false;
  double time = 0;
  // Four seconds make the seek tests easy to follow: a fraction of 0.75 is second 3.
  double duration = 4;
  // Set by the player's destructor. The record is shared between player and test, so it can still
  // be read after the model has dropped the player.
  bool destroyed = false;
  std::function<void()> durationChanged;
  // The model's own callback, kept so that the test can call it and play the part of a sound that
  // breaks down.
  std::function<void()> failed;
};

class FakeAudioPlayer final : public AudioPlayer {
public:
  explicit FakeAudioPlayer(std::shared_ptr<FakePlayback> playback)
      : playback_(std::move(playback)) {}
  ~FakeAudioPlayer() override { playback_->destroyed = true; }

  const std::filesystem::path &url() const override { return playback_->url; }
  void play() override { playback_->playing = true; }
  void pause() override { playback_->playing = false; }
  bool isPlaying() const override { return playback_->playing; }
  double currentTime() const override { return playback_->time; }
  // Stores whatever it is given, without limiting it, so the limits seen in the seek tests are the
  // model's own work.
  void setCurrentTime(double seconds) override { playback_->time = seconds; }
  double duration() const override { return playback_->duration; }
  void observe(std::function<void()> durationChanged, std::function<void()> failed) override {
    playback_->durationChanged = std::move(durationChanged);
    playback_->failed = std::move(failed);
  }

private:
  std::shared_ptr<FakePlayback> playback_;
};

// An engine that writes a small file per take, reports the fractions it is given, and can fail
// a chosen take or hold each take until the test lets it go. The takes of a run advance
// together, as the cloning engine's do: every take reports each fraction before the next, then
// each take in turn reports 1 and is handed over.
struct EngineScript {
  // Guards the requests, the release count and the lookup of failures. The other settings are read
  // without it and so have to be set before a run starts; the tests read `requests` directly only
  // after a run has ended.
  std::mutex mutex;
  std::vector<CloneTakeRequest> requests;
  int idleReleases = 0;
  std::map<int, std::exception_ptr> failures; // by request, from 1
  std::vector<double> progress{0.5};
  bool holds = false;
  // Each release lets one take through. A release made before the engine reaches the gate is kept,
  // so the test need not wait for the engine first. It can store at least 16 of them.
  std::counting_semaphore<16> gate{0};
  std::filesystem::path folder;

  std::size_t requestCount() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

class ScriptedCloneEngine final : public CloneEngine {
public:
  explicit ScriptedCloneEngine(std::shared_ptr<EngineScript> script)
      : script_(std::move(script)) {}

  // The path for a single request: a scripted failure is thrown to the caller here, whereas
  // generateTakes() passes it on in the take's outcome.
  std::filesystem::path generate(const CloneTakeRequest &request) override {
    const int call = record(request);
    for (const double fraction : script_->progress) {
      request.progress(fraction);
    }
    return take(request, call);
  }

  void generateTakes(const std::vector<CloneTakeRequest> &requests,
                     const CloneTakeCallback &onTake) override {
    // Every request is recorded before the first fraction is reported or a take is held, so a test
    // that sees the full request count knows that the whole run has reached the engine.
    std::vector<int> calls;
    for (const CloneTakeRequest &request : requests) {
      calls.push_back(record(request));
    }
    for (const double fraction : script_->progress) {
      for (const CloneTakeRequest &request : requests) {
        request.progress(fraction);
      }
    }
    for (std::size_t index = 0; index < requests.size(); ++index) {
      CloneTakeOutcome outcome;
      try {
        outcome.file = take(requests[index], calls[index]);
        // Reported once the file exists and before the take is handed over. A failing take throws
        // in the line above and so does not report 1.
        requests[index].progress(1.0);
      } catch (...) {
        outcome.error = std::current_exception();
      }
      onTake(index, outcome);
      // The first failure ends the run. The later takes were already recorded as requests, but no
      // file is written and no callback made for them.
      if (outcome.error) {
        return;
      }
    }
  }

  void scheduleIdleRelease() override {
    std::lock_guard lock(script_->mutex);
    ++script_->idleReleases;
  }

private:
  // Numbers the request from 1.
  int record(const CloneTakeRequest &request) {
    std::lock_guard lock(script_->mutex);
    // The list is not cleared between runs, so numbering goes on: after a run of two takes, the
    // next run starts at request 3.
    script_->requests.push_back(request);
    return static_cast<int>(script_->requests.size());
  }

  // The take's file, once the test lets it go; or the failure scripted for it.
  std::filesystem::path take(const CloneTakeRequest &, int call) {
    std::exception_ptr failure;
    {
      // The lock ends with this block, before the wait at the gate. Held any longer, it would
      // block requestCount() on the test's thread, and the test could not get as far as releasing
      // the gate.
      std::lock_guard lock(script_->mutex);
      if (const auto found = script_->failures.find(call); found != script_->failures.end()) {
        failure = found->second;
      }
    }
    // A take that is scripted to fail waits here too, so the test also decides when a failure
    // happens.
    if (script_->holds) {
      script_->gate.acquire();
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
    // The request number keeps the files of successive runs apart. They contain a line of text and
    // no audio, which is enough because the fake players do not decode them.
    const auto file = script_->folder / ("take-" + std::to_string(call) + ".wav");
    TemporaryHomeTest::writeText(file, "take " + std::to_string(call));
    return file;
  }

  std::shared_ptr<EngineScript> script_;
};

// Runs the event loop until `condition` holds; false when it never does (a hang, not a timing).
template <typename Condition> bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // The engine's results reach the model through events on this thread, so waiting without
    // handling them would hold up the run itself.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class AppModelTakesTest : public AppModelTest {
protected:
  void SetUp() override {
    AppModelTest::SetUp();
    engine_->folder = home() / "data" / "Talvoro" / "Generations";
  }

  // Builds a new model on the fixture's shared state. When a test calls this in a loop, engine_,
  // players_ and the stored settings carry over from one model to the next, and only timer_ is
  // replaced. The callbacks capture the fixture, so a model must not outlive it.
  std::unique_ptr<AppModel> makeTakesModel() {
    AppModel::Services services;
    services.defaults = defaults_;
    services.credentials = std::make_unique<FakeCredentialStore>(credentials_);
    services.engine = std::make_unique<ScriptedCloneEngine>(engine_);
    services.voiceDesignEngine = std::make_unique<IdleDesignEngine>();
    services.telemetry = telemetry_;
    services.openAudioPlayer = [this](const std::filesystem::path &file) {
      std::unique_ptr<AudioPlayer> player;
      // A missing file gives a null player, which is how the model learns that a sound cannot be
      // opened.
      if (std::filesystem::exists(file)) {
        auto playback = std::make_shared<FakePlayback>();
        playback->url = file;
        players_.push_back(playback);
        player = std::make_unique<FakeAudioPlayer>(playback);
      }
      return player;
    };
    auto timer = std::make_unique<ManualTimer>();
    // The model owns the timer. This pointer is for the test alone and is valid only as long as
    // the newest model lives.
    timer_ = timer.get();
    services.playbackTimer = std::move(timer);
    services.revealInFileManager = [this](const std::filesystem::path &file) {
      revealed_.push_back(file);
    };
    services.openFolder = [this](const std::filesystem::path &folder) {
      openedFolders_.push_back(folder);
      return opensFolders_;
    };
    auto model = std::make_unique<AppModel>(std::move(services));
    model->setModelURL(home() / "model");
    model->setTargetText(QStringLiteral("Hello there, this is a test."));
    return model;
  }

  // Starts a run and waits for its end.
  static void runToEnd(AppModel &model) {
    model.generate();
    // The lock must be set as soon as generate() returns. Without this check a refused run would
    // look like one that had already ended. A failed assertion leaves only this helper, and the
    // calling test goes on.
    ASSERT_TRUE(model.isGenerationLocked());
    ASSERT_TRUE(eventually([&] { return !model.isGenerationLocked(); }));
  }

  // Takes of the current result, as files that exist.
  std::vector<std::filesystem::path> writeTakes(AppModel &model, int count) {
    std::vector<std::filesystem::path> files;
    for (int take = 1; take <= count; ++take) {
      files.push_back(home() / ("listed-" + std::to_string(take) + ".wav"));
      writeText(files.back(), "listed " + std::to_string(take));
    }
    // Puts the files into the model directly: the engine is not asked for anything and no project
    // comes of it.
    AppModelProbe::setTakes(model, files, 0);
    return files;
  }

  // At least one player must have been opened, since back() on an empty list is undefined; the
  // tests check the count of players_ first where that is in doubt.
  FakePlayback &lastPlayer() { return *players_.back(); }

  std::shared_ptr<EngineScript> engine_ = std::make_shared<EngineScript>();
  std::vector<std::shared_ptr<FakePlayback>> players_;
  ManualTimer *timer_ = nullptr;
  std::vector<std::filesystem::path> revealed_;
  std::vector<std::filesystem::path> openedFolders_;
  bool opensFolders_ = true;
};

TEST_F(AppModelTakesTest, ThreeTakesArriveInOrderAndBecomeTheNewestProject) {
  auto model = makeTakesModel();
  model->setTakeCount(3);
  model->setLanguage(QStringLiteral("english"));
  // The blank lines and spaces around the script are there to be trimmed. The break between its
  // two lines has to survive, and the first line becomes the project's title.
  model->setTargetText(QStringLiteral("\n  \nHello there, this is a test.\nSecond line.  \n\n"));
  std::vector<int> currentTakes;
  std::vector<double> progress;
  QObject::connect(model.get(), &AppModel::currentTakeChanged,
                   [&] { currentTakes.push_back(model->currentTake()); });
  QObject::connect(model.get(), &AppModel::generationProgressChanged,
                   [&] { progress.push_back(model->generationProgress()); });

  runToEnd(*model);

  EXPECT_EQ(model->phase(), phaseOf(Kind::complete));
  // The number moves on as each take is handed over, and 0 means that no take is being made.
  EXPECT_EQ(currentTakes, (std::vector<int>{1, 2, 3, 0}));
  // The mean of the takes' own fractions: all three halfway, then each one done in turn.
  ASSERT_EQ(progress.size(), 6U);
  // Each report of 0.5 adds 0.5 to a sum that is divided by three takes, giving 0.5, 1 and 1.5 of
  // 3; each finished take then adds its other half, up to 3 of 3. Six reports make six changes.
  const std::vector<double> expected = {0.5 / 3, 1.0 / 3, 1.5 / 3, 2.0 / 3, 2.5 / 3, 1};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_DOUBLE_EQ(progress[i], expected[i]) << i;
  }
  EXPECT_EQ(model->outputNames(), (QStringList{"Take 1", "Take 2", "Take 3"}));
  ASSERT_EQ(engine_->requests.size(), 3U);
  for (int take = 1; take <= 3; ++take) {
    const auto &request = engine_->requests[static_cast<std::size_t>(take - 1)];
    EXPECT_EQ(request.takeNumber, take);
    EXPECT_EQ(request.text, "Hello there, this is a test.\nSecond line.");
    EXPECT_EQ(request.language, "english");
    EXPECT_EQ(request.modelURL, home() / "model");
  }
  // One release for the whole run, not one for each take.
  EXPECT_EQ(engine_->idleReleases, 1);
  EXPECT_EQ(defaults_->string("takeCount"), "3");

  ASSERT_EQ(model->projects().size(), 1U);
  const auto &project = model->projects().front();
  EXPECT_EQ(project.title, "Hello there, this is a test.");
  EXPECT_EQ(project.text, "Hello there, this is a test.\nSecond line.");
  EXPECT_EQ(project.voiceID, model->selectedVoiceID());
  EXPECT_EQ(project.language, "english");
  ASSERT_EQ(project.takes.size(), 3U);
  EXPECT_EQ(project.takes[2].name, "Take 3");
  EXPECT_EQ(project.takes[2].outputPath, model->outputURLs()[2].string());
  // Read back from disk, so the project is shown to be stored and not merely listed in the model.
  const auto stored = ProjectLibrary::load();
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored.front().takes, project.takes);

  // Auto-play: the first take plays.
  ASSERT_EQ(players_.size(), 1U);
  EXPECT_EQ(lastPlayer().url, model->outputURLs()[0]);
  EXPECT_TRUE(model->isPlaying());
  EXPECT_EQ(model->playingOutputIndex(), 0);
}

TEST_F(AppModelTakesTest, ProgressIsTheMeanOfTheTakesLimitedFractions) {
  // Reports are limited to 0 to 1 before the mean is taken, and a value that is not a number
  // counts as 0. With two takes, 1.4 counts as 1 and gives 0.5 and then 1; the final reports
  // change nothing and send no signal. With -0.2 the first reports leave the progress at 0, and
  // the finished takes bring 0.5 and 1. Halves and quarters are exact in binary, so the lists can
  // be compared directly.
  const struct {
    double reported;
    std::vector<double> published;
  } cases[] = {
      {0.5, {0.25, 0.5, 0.75, 1}},
      {1.4, {0.5, 1}},
      {-0.2, {0.5, 1}},
      {std::numeric_limits<double>::quiet_NaN(), {0.5, 1}},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.reported);
    engine_->progress = {testCase.reported};
    auto model = makeTakesModel();
    model->setTakeCount(2);
    std::vector<double> progress;
    QObject::connect(model.get(), &AppModel::generationProgressChanged,
                     [&] { progress.push_back(model->generationProgress()); });
    runToEnd(*model);
    EXPECT_EQ(progress, testCase.published);
  }
}

TEST_F(AppModelTakesTest, TakesArePublishedOneByOneInOrderAndProgressNeverFalls) {
  engine_->holds = true;
  engine_->progress = {0.2, 0.6};
  auto model = makeTakesModel();
  model->setTakeCount(3);
  std::vector<double> progress;
  QObject::connect(model.get(), &AppModel::generationProgressChanged,
                   [&] { progress.push_back(model->generationProgress()); });
  model->generate();
  // By now all three requests are recorded, and the first take cannot pass the gate before the
  // loop below releases it.
  ASSERT_TRUE(eventually([&] { return engine_->requestCount() == 3; }));
  EXPECT_EQ(model->currentTake(), 1);
  const QStringList names = {"Take 1", "Take 2", "Take 3"};
  for (int published = 1; published <= 3; ++published) {
    // Before the release exactly the earlier takes are listed: none in the first round, "Take 1"
    // in the second.
    EXPECT_EQ(model->outputNames(), names.mid(0, published - 1));
    engine_->gate.release();
    ASSERT_TRUE(eventually([&] { return model->outputNames().size() == published; }));
    // After takes 1 and 2 the next number is shown, 2 and then 3; after the last it falls back to
    // 0.
    EXPECT_EQ(model->currentTake(), published < 3 ? published + 1 : 0);
  }
  ASSERT_TRUE(eventually([&] { return !model->isGenerationLocked(); }));
  EXPECT_EQ(model->phase(), phaseOf(Kind::complete));
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 1);
}

TEST_F(AppModelTakesTest, ASecondPressDuringARunStartsNothing) {
  engine_->holds = true;
  auto model = makeTakesModel();
  model->generate();
  // Makes sure that the first run is inside the engine and held there, so that the second press
  // really meets a run in progress.
  ASSERT_TRUE(eventually([&] { return engine_->requestCount() == 1; }));
  model->generate();
  // Settings changed meanwhile reach only the next run.
  model->setTakeCount(3);
  engine_->gate.release();
  ASSERT_TRUE(eventually([&] { return !model->isGenerationLocked(); }));
  // One request in all: neither the second press nor the new take count reached the engine.
  EXPECT_EQ(engine_->requestCount(), 1U);
  EXPECT_EQ(model->outputNames(), QStringList{"Take 1"});
}

TEST_F(AppModelTakesTest, GuardsRefuseWithoutTouchingTheResult) {
  const struct {
    const char *name;
    std::function<void(AppModel &)> arrange;
  } cases[] = {
      {"blank script", [](AppModel &model) { model.setTargetText(QStringLiteral(" \n\t\n ")); }},
      {"no model folder", [](AppModel &model) { model.setModelURL(std::nullopt); }},
      {"no active voice", [](AppModel &model) { AppModelProbe::clearSelectedVoice(model); }},
      {"a preview renders",
       [](AppModel &model) { AppModelProbe::setPhase(model, phaseOf(Kind::generating)); }},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto model = makeTakesModel();
    // An existing take makes visible whether a refused run clears the result.
    const auto takes = writeTakes(*model, 1);
    testCase.arrange(*model);
    // Taken after the arrangement, because the last case sets the phase itself.
    const auto phase = model->phase();
    model->generate();
    // Gives anything queued by generate() the chance to run, so that a run started by mistake
    // would show in the checks below.
    QCoreApplication::processEvents();
    EXPECT_EQ(model->phase(), phase);
    EXPECT_EQ(model->outputURLs(), takes);
    EXPECT_EQ(engine_->requestCount(), 0U);
  }
}

TEST_F(AppModelTakesTest, AFailedSecondTakeKeepsTheFirstAndSavesNoProject) {
  // The key is the request number, here the second of three.
  engine_->failures[2] =
      std::make_exception_ptr(CloneEngineError(CloneEngineError::Kind::qualityThresholdNotMet));
  auto model = makeTakesModel();
  model->setTakeCount(3);
  runToEnd(*model);
  EXPECT_EQ(model->phase(),
            AppModel::Phase::failed(
                CloneEngineError(CloneEngineError::Kind::qualityThresholdNotMet).message()));
  EXPECT_EQ(model->outputNames(), QStringList{"Take 1"});
  EXPECT_EQ(model->outputURLs().size(), 1U);
  EXPECT_EQ(model->currentTake(), 0);
  // A failed run sets the progress back to 0, although its first take was finished and stays
  // listed.
  EXPECT_EQ(model->generationProgress(), 0);
  EXPECT_TRUE(model->projects().empty());
  EXPECT_EQ(engine_->requestCount(), 3U); // asked for every take at once
  EXPECT_EQ(engine_->idleReleases, 1);
  EXPECT_TRUE(players_.empty());
}

// "Generation failed: No tokens generated" reached the window in English whatever its language.
TEST_F(AppModelTakesTest, AModelLibraryFailureIsShownInTheApplicationsOwnWords) {
  engine_->failures[1] = std::make_exception_ptr(
      qwen3tts::AudioGenerationError::generationFailed("No tokens generated"));
  auto model = makeTakesModel();
  runToEnd(*model);
  // The library's message is replaced by a fixed sentence, whereas a CloneEngineError, as in the
  // test above, is shown with its own message.
  EXPECT_EQ(model->phase(),
            AppModel::Phase::failed(
                "The voice model could not speak this text. Try again, or choose another voice."));
}

TEST_F(AppModelTakesTest, AProjectThatCannotBeSavedFailsTheRunAndKeepsTheTakes) {
  auto model = makeTakesModel();
  std::filesystem::create_directories(ProjectLibrary::indexURL()); // a folder in the file's way
  model->setTakeCount(2);
  runToEnd(*model);
  EXPECT_EQ(model->phase().kind, Kind::failed);
  EXPECT_FALSE(model->phase().message.empty());
  EXPECT_TRUE(model->projects().empty());
  EXPECT_EQ(model->outputURLs().size(), 2U);
  // Only the storing of the project failed: the audio stays on disk and in the list, so the user
  // does not lose it.
  EXPECT_TRUE(std::filesystem::exists(model->outputURLs()[1]));
  EXPECT_EQ(model->generationProgress(), 0);
  EXPECT_EQ(engine_->idleReleases, 2); // after the last take, and again for the failure
  EXPECT_TRUE(players_.empty());
}

TEST_F(AppModelTakesTest, ARunReportsItsOutcomeToDiagnosticsWhenTheUserOptedIn) {
  TelemetrySink sink;
  // Has to be set before makeTakesModel(), which hands the client to the model as one of its
  // services.
  telemetry_ = std::make_shared<TelemetryClient>(
      TelemetryClient::Configuration{sink.baseURL(), "1.0", home() / "InstallationID"},
      [] { return true; }, TelemetryClient::AllowLoopbackHTTP{});
  DefaultsValues::setBoolean(*defaults_, "shareAnonymousDiagnostics", true);
  auto model = makeTakesModel();
  model->setLanguage(QStringLiteral("french"));
  model->setTakeCount(2);
  runToEnd(*model);
  // The first run used requests 1 and 2, so number 3 is the first take of the second run.
  engine_->failures[3] =
      std::make_exception_ptr(CloneEngineError(CloneEngineError::Kind::qualityThresholdNotMet));
  runToEnd(*model);
  // Reports are sent from the global thread pool, so the sink may be read only after that work is
  // done.
  QThreadPool::globalInstance()->waitForDone();

  auto requests = sink.requests();
  ASSERT_EQ(requests.size(), 2U);
  std::vector<nlohmann::json> events;
  for (const auto &request : requests) {
    events.push_back(nlohmann::json::parse(request.body));
  }
  // The two reports may arrive in either order. Sorted by name, "generation_failed" comes before
  // "generation_succeeded", which fixes the indexes used below.
  std::sort(events.begin(), events.end(),
            [](const auto &a, const auto &b) { return a.at("event") < b.at("event"); });
  EXPECT_EQ(events[0].at("event"), "generation_failed");
  // The report carries the kind of error as a type name and not the message shown to the user.
  EXPECT_EQ(events[0].at("errorCode"), "CloneEngineError");
  EXPECT_EQ(events[1].at("event"), "generation_succeeded");
  EXPECT_FALSE(events[1].contains("errorCode"));
  for (const auto &event : events) {
    EXPECT_EQ(event.at("language"), "french");
    EXPECT_EQ(event.at("voiceKind"), "built_in");
    EXPECT_EQ(event.at("takeCount"), 2);
    EXPECT_TRUE(event.contains("durationMilliseconds"));
  }
}

TEST_F(AppModelTakesTest, WithAutoPlayOffNothingPlays) {
  auto model = makeTakesModel();
  model->setAutoPlay(false);
  runToEnd(*model);
  EXPECT_EQ(model->phase(), phaseOf(Kind::complete));
  EXPECT_TRUE(players_.empty());
  EXPECT_FALSE(model->isPlaying());
}

TEST_F(AppModelTakesTest, AVoiceActivatedDuringARunDropsNoTakeFromTheProject) {
  const auto other = storeCustomVoice("Other", "english");
  engine_->holds = true;
  auto model = makeTakesModel();
  model->setTakeCount(2);
  model->generate();
  // One release for two takes: the second stays held, so the voice changes in the middle of the
  // run.
  engine_->gate.release();
  ASSERT_TRUE(eventually([&] { return model->outputURLs().size() == 1; }));
  const auto first = model->outputURLs()[0];
  AppModelProbe::activateVoice(*model, other); // clears the displayed takes
  engine_->gate.release();
  ASSERT_TRUE(eventually([&] { return !model->isGenerationLocked(); }));

  ASSERT_EQ(model->projects().size(), 1U);
  const auto &takes = model->projects().front().takes;
  ASSERT_EQ(takes.size(), 2U);
  EXPECT_EQ(takes[0].outputPath, first.string());
  EXPECT_EQ(takes[0].name, "Take 1");
  // The displayed list was emptied after the first take, so the second one now stands at index 0
  // there, while the project still holds both in order.
  EXPECT_EQ(takes[1].outputPath, model->outputURLs()[0].string());
  EXPECT_EQ(takes[1].name, "Take 2");
}

TEST_F(AppModelTakesTest, ANameGivenDuringARunGoesIntoTheProject) {
  engine_->holds = true;
  auto model = makeTakesModel();
  model->setTakeCount(3);
  model->generate();
  // Two of three takes are let through. The third keeps the run going while the second is renamed.
  engine_->gate.release();
  engine_->gate.release();
  ASSERT_TRUE(eventually([&] { return model->outputURLs().size() == 2; }));
  model->renameOutput(1, QStringLiteral("  Warm intro "));
  engine_->gate.release();
  ASSERT_TRUE(eventually([&] { return !model->isGenerationLocked(); }));
  const auto &takes = model->projects().front().takes;
  ASSERT_EQ(takes.size(), 3U);
  EXPECT_EQ(takes[0].name, "Take 1");
  // The project is put together at the end of the run with the name given meanwhile, trimmed of
  // the spaces around it.
  EXPECT_EQ(takes[1].name, "Warm intro");
  EXPECT_EQ(takes[2].name, "Take 3");
}

TEST_F(AppModelTakesTest, ProjectTitlesAreTheFirstLineCutAt55Characters) {
  // A line of 54 characters stays whole. The added "b" makes 55, and the title becomes the first
  // 54 and an ellipsis, again 55 characters.
  const std::string fiftyFour(54, 'a');
  std::string accented;
  for (int index = 0; index < 54; ++index) {
    // Each of these takes three bytes in UTF-8, so 54 of them are 162 bytes and 108 code points. A
    // title counted in either of those would be cut although it has only 54 characters as the
    // reader sees them.
    accented += "e\xCC\x81"; // one character of two code points
  }
  const struct {
    std::string script;
    std::string title;
  } cases[] = {
      {fiftyFour, fiftyFour},
      {fiftyFour + "b", fiftyFour + "…"},
      {accented, accented},
      {accented + "xyz", accented + "…"},
      {"   First line\r\nSecond line   ", "First line"},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.script);
    auto model = makeTakesModel();
    model->setTargetText(QString::fromStdString(testCase.script));
    runToEnd(*model);
    ASSERT_FALSE(model->projects().empty());
    // The cases share one home folder, so projects of earlier rounds may still be listed; the
    // newest stands first.
    EXPECT_EQ(model->projects().front().title, testCase.title);
  }
}

TEST_F(AppModelTakesTest, RenamingATakeRenamesItInItsProject) {
  auto model = makeTakesModel();
  model->setAutoPlay(false);
  runToEnd(*model);
  model->renameOutput(0, QStringLiteral("  Final cut \n"));
  EXPECT_EQ(model->outputNames(), QStringList{"Final cut"});
  EXPECT_EQ(model->projects().front().takes[0].name, "Final cut");
  EXPECT_EQ(ProjectLibrary::load().front().takes[0].name, "Final cut");

  // A name of nothing but spaces and an index past the single take are both ignored, and the
  // earlier name stays.
  model->renameOutput(0, QStringLiteral("   "));
  model->renameOutput(1, QStringLiteral("Nowhere"));
  EXPECT_EQ(model->outputNames(), QStringList{"Final cut"});
  EXPECT_EQ(model->outputName(0), "Final cut");
  // An index without a take gets the default name for its position, 4 + 1 = 5.
  EXPECT_EQ(model->outputName(4), "Take 5");
}

TEST_F(AppModelTakesTest, DefaultTakeNamesFollowTheInterfaceLanguageAndChosenOnesStay) {
  useStoredInterfaceLanguage(TALVORO_SOURCE_RESOURCES);
  auto model = makeTakesModel();
  model->setAutoPlay(false);
  model->setTakeCount(2);
  runToEnd(*model);
  model->renameOutput(0, QStringLiteral("Final cut"));
  // Connected after the renaming, so only the change of language is counted.
  int told = 0;
  QObject::connect(model.get(), &AppModel::outputNamesChanged, [&] { ++told; });

  model->setAppLanguage(QStringLiteral("ja"));
  model->persistSettings();

  // One signal for the two calls above, even though only the second name is different.
  EXPECT_EQ(told, 1);
  EXPECT_EQ(model->outputNames(), (QStringList{"Final cut", "テイク 2"}));
  EXPECT_EQ(model->outputName(1), "テイク 2");
}

TEST_F(AppModelTakesTest, PlayingTheSameTakePausesAndResumesAnotherStartsFromTheBeginning) {
  auto model = makeTakesModel();
  const auto takes = writeTakes(*model, 2);
  model->toggleOutput(0);
  ASSERT_EQ(players_.size(), 1U);
  EXPECT_TRUE(model->isPlaying());
  EXPECT_TRUE(timer_->isRunning());
  EXPECT_EQ(timer_->interval, std::chrono::milliseconds(33));
  // Moving the player's time alone publishes nothing; the model reads it at the next tick.
  lastPlayer().time = 1.5;
  timer_->tick();
  EXPECT_EQ(model->playbackCurrentTime(), 1.5);
  EXPECT_EQ(model->playbackDuration(), 4);

  // No tick follows this change, so the 1.75 expected below shows that pausing reads the player's
  // position once more and does not keep the 1.5 of the last tick.
  lastPlayer().time = 1.75;
  model->toggleOutput(0);
  EXPECT_FALSE(model->isPlaying());
  EXPECT_FALSE(lastPlayer().playing);
  EXPECT_FALSE(timer_->isRunning());
  EXPECT_EQ(model->playbackCurrentTime(), 1.75);
  EXPECT_EQ(model->playingOutputIndex(), 0);

  model->toggleOutput(0);
  EXPECT_TRUE(model->isPlaying());
  // Resuming uses the same player, which is why the sound goes on at 1.75 and does not start
  // again.
  EXPECT_EQ(players_.size(), 1U);
  EXPECT_EQ(lastPlayer().time, 1.75);

  model->toggleOutput(1);
  ASSERT_EQ(players_.size(), 2U);
  // Only one sound is open at a time: the first player is gone once the other take starts.
  EXPECT_TRUE(players_[0]->destroyed);
  EXPECT_EQ(lastPlayer().url, takes[1]);
  EXPECT_EQ(model->selectedOutputIndex(), 1);
  EXPECT_EQ(model->playingOutputIndex(), 1);
  EXPECT_EQ(model->playbackCurrentTime(), 0);

  // With two takes the valid indexes are 0 and 1, so neither of these calls opens a player.
  model->toggleOutput(2);
  model->toggleOutput(-1);
  EXPECT_EQ(players_.size(), 2U);
}

TEST_F(AppModelTakesTest, SeekingATakeStartsItAndJumpsToTheLimitedFraction) {
  // The fraction is limited to 0 to 1 and multiplied by the four seconds of the fake sound: 0.75
  // gives 3, 1.2 counts as 1 and gives 4, and both -1 and a value that is not a number give 0.
  const struct {
    double fraction;
    double time;
  } cases[] = {{0.75, 3}, {1.2, 4}, {-1, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.fraction);
    auto model = makeTakesModel();
    writeTakes(*model, 2);
    model->seekOutput(1, testCase.fraction);
    EXPECT_EQ(model->selectedOutputIndex(), 1);
    EXPECT_EQ(model->playingOutputIndex(), 1);
    EXPECT_TRUE(model->isPlaying());
    EXPECT_EQ(model->playbackCurrentTime(), testCase.time);
  }

  // A paused take resumes from where it was moved.
  auto model = makeTakesModel();
  writeTakes(*model, 1);
  model->toggleOutput(0);
  // The second press pauses the take, so the seek below has to start it again as well as move it.
  model->toggleOutput(0);
  // The models of the loop above left their records in players_, so the count is compared with
  // this one and not with 1.
  const auto opened = players_.size();
  model->seekOutput(0, 0.5);
  EXPECT_EQ(players_.size(), opened);
  EXPECT_EQ(model->playbackCurrentTime(), 2);
  EXPECT_TRUE(model->isPlaying());
  EXPECT_TRUE(timer_->isRunning());
}

TEST_F(AppModelTakesTest, ATakeHasEndedWhenItStopsWithin40MillisecondsOfItsLength) {
  // Four seconds less 0.04 is 3.96, which already counts as the end; 3.95 is 0.05 short and does
  // not.
  const struct {
    double stoppedAt;
    bool ended;
  } cases[] = {{3.96, true}, {4.0, true}, {3.95, false}};
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.stoppedAt);
    auto model = makeTakesModel();
    writeTakes(*model, 1);
    model->toggleOutput(0);
    // The player stops by itself, without a call from the model, which can notice it only at the
    // next tick.
    lastPlayer().playing = false;
    lastPlayer().time = testCase.stoppedAt;
    timer_->tick();
    // A sound that stopped early leaves the state as it was.
    EXPECT_EQ(model->isPlaying(), !testCase.ended);
    // The timer stops in both cases, as a sound that no longer plays has no new time to show.
    EXPECT_FALSE(timer_->isRunning());
    EXPECT_EQ(lastPlayer().destroyed, testCase.ended);
    if (testCase.ended) {
      EXPECT_EQ(model->playingOutputIndex(), std::nullopt);
      EXPECT_EQ(model->playbackCurrentTime(), 0);
      EXPECT_EQ(model->playbackDuration(), 0);
    } else {
      EXPECT_EQ(model->playingOutputIndex(), 0);
      EXPECT_EQ(model->playbackCurrentTime(), testCase.stoppedAt);
    }
  }
}

TEST_F(AppModelTakesTest, AVoicePreviewReplacesAPlayingTakeAndTogglesItself) {
  auto model = makeTakesModel();
  writeTakes(*model, 1);
  model->toggleOutput(0);
  const auto voice = model->voices().front();
  model->playVoice(QString::fromStdString(voice.id.uuidString()));
  ASSERT_EQ(players_.size(), 2U);
  EXPECT_TRUE(players_[0]->destroyed);
  EXPECT_EQ(lastPlayer().url, resources() / "Voices" / "lenoria-master.wav");
  EXPECT_EQ(model->playingOutputIndex(), std::nullopt);
  EXPECT_EQ(model->playingVoiceID(), voice.id);

  // The same voice again, now as a profile and not as an id string: it pauses, and it remains the
  // current sound.
  model->playVoice(voice);
  EXPECT_FALSE(model->isPlaying());
  EXPECT_EQ(model->playingVoiceID(), voice.id);
  // A quarter of four seconds is 1. The paused player is moved and resumed, and no second one is
  // opened.
  model->seekVoice(voice, 0.25);
  EXPECT_EQ(players_.size(), 2U);
  EXPECT_TRUE(model->isPlaying());
  EXPECT_EQ(model->playbackCurrentTime(), 1);

  model->stopAudioPlayback();
  EXPECT_TRUE(lastPlayer().destroyed);
  EXPECT_FALSE(model->isPlaying());
  EXPECT_EQ(model->playingVoiceID(), std::nullopt);
}

TEST_F(AppModelTakesTest, AUserVoicePlaysItsPreviewInTheInterfaceLanguageElseItsClip) {
  auto japanese = storeCustomVoice("Aiko", "japanese");
  // Set on the local copy only; the model plays from the profile it is handed here.
  japanese.previewFilenamesByLanguage =
      std::map<std::string, std::string>{{"japanese", "aiko-preview-japanese.wav"}};
  writeText(voicesFolder() / "aiko-preview-japanese.wav", "preview");
  auto model = makeTakesModel();
  model->setAppLanguage(QStringLiteral("ja"));
  model->playVoice(japanese);
  ASSERT_EQ(players_.size(), 1U);
  EXPECT_EQ(lastPlayer().url, voicesFolder() / "aiko-preview-japanese.wav");
  // The language given explicitly goes before the interface's. There is no French preview in the
  // map, so the voice's own clip is played.
  model->playVoice(japanese, std::string("fr"));
  EXPECT_EQ(lastPlayer().url, voicesFolder() / japanese.audioFilename);
}

TEST_F(AppModelTakesTest, AnUnplayableFileShowsTheFailure) {
  auto model = makeTakesModel();
  const auto takes = writeTakes(*model, 2);
  // With the file gone the opener returns no player, which is the first of the two ways to fail
  // here.
  std::filesystem::remove(takes[1]);
  model->toggleOutput(1);
  EXPECT_EQ(model->phase(), AppModel::Phase::failed("The audio could not be played."));
  EXPECT_FALSE(model->isPlaying());
  EXPECT_EQ(model->playingOutputIndex(), std::nullopt);

  // A player that fails once it has started, as one without a decoder for the file.
  model->toggleOutput(0);
  ASSERT_EQ(players_.size(), 1U);
  // Clears the failure left by the first half, so that the next check can only pass through the
  // player's own report.
  AppModelProbe::setPhase(*model, phaseOf(Kind::complete));
  lastPlayer().failed();
  EXPECT_EQ(model->phase(), AppModel::Phase::failed("The audio could not be played."));
  EXPECT_FALSE(model->isPlaying());
  EXPECT_EQ(model->playingOutputIndex(), std::nullopt);
  EXPECT_FALSE(timer_->isRunning());
  // The state is reset at once, but the player is expected to be gone only after events have run.
  // The report comes from the player itself, and destroying it inside its own callback would free
  // an object still in use.
  QCoreApplication::processEvents();
  EXPECT_TRUE(lastPlayer().destroyed);
}

TEST_F(AppModelTakesTest, SavingATakeCopiesItsBytesToAWAVDestination) {
  auto model = makeTakesModel();
  model->setAutoPlay(false);
  runToEnd(*model);
  const auto takes = model->outputURLs();
  EXPECT_EQ(model->proposedOutputFileName(0), "Take 1.wav");
  model->renameOutput(0, QStringLiteral(" Intro/Outro "));
  // The slash is replaced because it would otherwise separate a folder from a file name; the
  // spaces around the name go too.
  EXPECT_EQ(model->proposedOutputFileName(0), "Intro-Outro.wav");

  const auto folder = home() / "exports";
  std::filesystem::create_directories(folder);
  // Only the extension changes, to "copy.wav"; the bytes are copied as they are and not converted.
  model->saveOutput(0, QString::fromStdString((folder / "copy.mp3").string()));
  // A file URL is accepted as well as a plain path, and an extension that already says WAV keeps
  // its capitals.
  model->saveOutput(
      0, QUrl::fromLocalFile(QString::fromStdString((folder / "Copy.WAV").string())).toString());
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"Copy.WAV", "copy.wav"}));
  EXPECT_EQ(readText(folder / "copy.wav"), readText(takes[0]));

  model->saveOutput(0, QString::fromStdString((home() / "missing" / "copy.wav").string()));
  EXPECT_EQ(model->phase().kind, Kind::failed);
  // Saving does not create the missing folder; it fails and leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(home() / "missing"));
}

TEST(AudioExportTest, TheDestinationEndsInWAV) {
  // Only the last extension is replaced, so "t.b.c" becomes "t.b.wav". An ending that is WAV in
  // any mix of capitals stays as chosen.
  const struct {
    const char *chosen;
    const char *destination;
  } cases[] = {
      {"/a/take.mp3", "/a/take.wav"}, {"/a/take", "/a/take.wav"},
      {"/a/take.WaV", "/a/take.WaV"}, {"/a/t.b.c", "/a/t.b.wav"},
      {"/a/take.wav", "/a/take.wav"},
  };
  for (const auto &testCase : cases) {
    EXPECT_EQ(AudioExport::normalizedWAVDestination(testCase.chosen),
              std::filesystem::path(testCase.destination));
  }
}

TEST_F(AppModelTakesTest, RevealingShowsTheTakeAndTheTakesFolder) {
  auto model = makeTakesModel();
  const auto takes = writeTakes(*model, 1);
  model->revealOutput(0);
  // There is only take 0, so this index reveals nothing.
  model->revealOutput(1);
  EXPECT_EQ(revealed_, takes);
  const auto generations = applicationFolder() / "Generations";
  // The listed takes lie directly in the home folder, so the takes folder does not exist yet and
  // has to be made by the call below.
  ASSERT_FALSE(std::filesystem::exists(generations));
  // An empty answer means that the folder was opened; otherwise the answer is its path, for the
  // page to show.
  EXPECT_EQ(model->revealGenerations(), "");
  EXPECT_TRUE(std::filesystem::is_directory(generations));
  EXPECT_EQ(openedFolders_, std::vector<std::filesystem::path>{generations});

  // Without a file manager the page says so, and where the takes are.
  opensFolders_ = false;
  EXPECT_EQ(model->revealGenerations().toStdString(), generations.string());
}

TEST_F(AppModelTakesTest, OpeningAProjectLoadsItsVoiceLanguageScriptAndTakes) {
  const auto voice = storeCustomVoice("Narrator", "english");
  auto model = makeTakesModel();
  const auto files = writeTakes(*model, 2);
  const SpeechProjectRecord project{UUID::random(),
                                    "Title",
                                    "Привет, как дела?",
                                    UUID::random(), // a voice deleted since, re-created by name
                                    "Narrator",
                                    "russian",
                                    Date(2000),
                                    {{UUID::random(), "First", files[0].string()},
                                     {UUID::random(), "Second", files[1].string()}}};
  // Empties the list first, so that the takes checked below can only come from the project.
  AppModelProbe::setTakes(*model, {}, 0);
  model->useProject(project);
  // The project's voice id is a random one that matches no voice, so the match was made by the
  // name "Narrator".
  EXPECT_EQ(model->selectedVoiceID(), voice.id);
  EXPECT_EQ(model->language(), "russian");
  EXPECT_EQ(model->targetText(), QString::fromStdString(project.text));
  EXPECT_EQ(model->outputURLs(), files);
  EXPECT_EQ(model->outputNames(), (QStringList{"First", "Second"}));
  EXPECT_EQ(model->generationProgress(), 1);
  EXPECT_EQ(model->phase(), phaseOf(Kind::complete));

  // An unknown language keeps the setting; while busy nothing opens.
  auto unknown = project;
  unknown.language = "klingon";
  // The new text shows that the rest of the project is still loaded when its language is not
  // known.
  unknown.text = "Other text";
  model->useProject(unknown);
  EXPECT_EQ(model->language(), "russian");
  // A generation id is enough to make the model count as busy. Opening the first project then
  // changes nothing, and "Other text" stays.
  AppModelProbe::setGenerationID(*model, UUID::random());
  model->useProject(project);
  EXPECT_EQ(model->targetText(), "Other text");
}

TEST_F(AppModelTakesTest, ProjectsPlayAndAreDeletedEvenDuringARun) {
  auto model = makeTakesModel();
  model->setAutoPlay(false);
  runToEnd(*model);
  const auto project = model->projects().front();
  // The real run has ended; this marks the model as busy again without starting the engine.
  AppModelProbe::setGenerationID(*model, UUID::random());

  model->playProject(QString::fromStdString(project.id.uuidString()));
  ASSERT_EQ(players_.size(), 1U);
  EXPECT_EQ(lastPlayer().url, project.outputURL());
  EXPECT_TRUE(model->isPlaying());
  // A project's sound is neither a take of the current result nor a voice, so neither of them is
  // shown as playing.
  EXPECT_EQ(model->playingOutputIndex(), std::nullopt);
  EXPECT_EQ(model->playingVoiceID(), std::nullopt);

  model->deleteProject(QString::fromStdString(project.id.uuidString()));
  EXPECT_TRUE(model->projects().empty());
  EXPECT_TRUE(ProjectLibrary::load().empty());
  // Deleting removes the project from the list and from the stored index, but leaves its audio
  // file on disk.
  EXPECT_TRUE(std::filesystem::exists(project.outputURL()));

  auto missing = project;
  // Changes a copy of the deleted project, which playProject() takes as a record and not by id.
  // Its file does not exist, so no new player is opened.
  missing.takes[0].outputPath = (home() / "gone.wav").string();
  model->playProject(missing);
  EXPECT_EQ(players_.size(), 1U);
}

} // namespace
