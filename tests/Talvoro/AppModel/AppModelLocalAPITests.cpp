// The application model behind the local API: the checks of a speech request in their order, the
// voice list, the switch, and the whole road over HTTP on 127.0.0.1:5105.

#include "tests/Talvoro/AppModel/AppModelTestSupport.h"
#include "tests/Talvoro/AppModel/TelemetrySink.h"
#include "tests/Talvoro/LocalAPI/LoopbackTestSupport.h"

#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/AppModel/ErrorDescription.h"
#include "Talvoro/Engines/CloneEngineError.h"
#include "Talvoro/Engines/QwenCloneEngine.h"
#include "Talvoro/Engines/QwenSpeechModel.h"
#include "Talvoro/LocalAPI/LocalAPIFailure.h"
#include "Talvoro/LocalAPI/LocalAPIGenerationError.h"
#include "TalvoroCore/Library/VoiceLibraryError.h"
#include "TalvoroCore/ModelStorage/QwenModelPreparationError.h"
#include "tools/TestModels/SpeakingTestModel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThreadPool>

#include <cerrno>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

namespace fs = std::filesystem;
namespace testmodels = talvoro::testmodels;
using Refusal = LocalAPIGenerationError::Kind;
using Outcome = LocalAPIServer::SpeechOutcome;

// Reaches the bridge's private operations.
struct AppModelLocalAPIProbe {
  static std::vector<LocalAPIVoice> voices(const AppModel &model) { return model.localAPIVoices(); }
  static void generate(AppModel &model, const LocalAPISpeechRequest &request,
                       std::function<void(Outcome)> reply) {
    model.generateForLocalAPI(request, std::move(reply));
  }
};

namespace {

// The port the application itself listens on, so the tests cannot pick a free one. The expected
// address and failure text further down spell it out again.
constexpr std::uint16_t apiPort = 5105;

// A cloning engine that records what it is asked and answers as told; shared with the test.
struct EngineLog {
  // Taken by the engine's methods and by the fixture's readers, because takes may be rendered on a
  // thread other than the test's.
  std::mutex mutex;
  std::vector<CloneTakeRequest> requests;
  // Goes up once for each request that reached the engine, whether its take succeeded or failed;
  // requests refused earlier leave it alone.
  int idleReleases = 0;
  // Renders a take; the default writes a short float WAV where the real engine puts takes.
  std::function<fs::path(const CloneTakeRequest &)> render;
};

// The model owns its engine, so the log is shared by pointer and the test keeps its own hold on
// it.
class RecordingCloneEngine final : public CloneEngine {
public:
  explicit RecordingCloneEngine(std::shared_ptr<EngineLog> log)
      : log_(std::move(log)) {}

  fs::path generate(const CloneTakeRequest &request) override {
    // The request is noted before rendering, so a take that fails is counted too. The callback is
    // copied under the lock and called after its release: a slow render then does not block the
    // test's readers, and one that looks at the log does not deadlock.
    std::function<fs::path(const CloneTakeRequest &)> render;
    {
      const std::lock_guard lock(log_->mutex);
      log_->requests.push_back(request);
      render = log_->render;
    }
    return render(request);
  }

  void scheduleIdleRelease() override {
    const std::lock_guard lock(log_->mutex);
    ++log_->idleReleases;
  }

private:
  std::shared_ptr<EngineLog> log_;
};

// Derived from the preprocessor's working directory, whose sibling it is, so it follows wherever
// the test environment puts that directory.
fs::path generationsFolder() {
  return AudioPreprocessor::workingDirectory().parent_path() / "Generations";
}

// Names the file after the take number, so two requests for take 1 write the same file. The four
// samples make a file of 58 + 16 = 74 bytes.
fs::path writeTake(const CloneTakeRequest &request) {
  fs::create_directories(generationsFolder());
  const fs::path take =
      generationsFolder() / ("talvoro-take-" + std::to_string(request.takeNumber) + ".wav");
  qwen3tts::saveAudioArray(nd::array({0.0f, 0.25f, -0.5f, 0.0f}), 24000, take);
  return take;
}

// Pumps the main thread's events until `future` is ready, for at most `patience`.
template <class Value>
std::optional<Value> awaitWithEvents(std::future<Value> &future,
                                     std::chrono::seconds patience = loopback::patience) {
  // The answer may depend on events delivered to the main thread, so a plain blocking get() could
  // wait for ever. Waiting one millisecond at a time between rounds of events keeps both sides
  // moving, and the steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    QCoreApplication::processEvents();
  }
  return future.get();
}

// Gives the kind of a refusal, or nothing for a finished take. Any other failure is reported to
// the test as well, so it cannot pass for a success.
std::optional<Refusal> refusalOf(const Outcome &outcome) {
  const auto *failure = std::get_if<std::exception_ptr>(&outcome);
  if (!failure) {
    return std::nullopt;
  }
  try {
    std::rethrow_exception(*failure);
  } catch (const LocalAPIGenerationError &error) {
    return error.kind();
  } catch (...) {
    ADD_FAILURE() << "not a refusal: " << localizedDescription(*failure);
  }
  return std::nullopt;
}

// Puts either outcome into words for assertion messages.
std::string outcomeText(const Outcome &outcome) {
  if (const auto *result = std::get_if<LocalAPISpeechResult>(&outcome)) {
    return "take " + result->url.string();
  }
  return "failure " + localizedDescription(std::get<std::exception_ptr>(outcome));
}

// Tries the port with a bind alone. SO_REUSEADDR keeps connections left over from an earlier run
// from counting as a holder, while a listening program still makes the bind fail.
bool portIsFree(std::uint16_t port) {
  const FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback::address(port);
  return ::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

class AppModelLocalAPITest : public AppModelTest {
protected:
  void SetUp() override {
    AppModelTest::SetUp();
    // Unless a test sets another render, the engine writes a real file, since the answers are read
    // back from disk.
    engineLog_->render = writeTake;
  }

  // Builds a model on the fixture's defaults, credentials and telemetry, so a second model in the
  // same test sees what was stored for the first. A test that wants other values must set them
  // before this call. Without an engine of its own it gets one that records into engineLog_.
  std::unique_ptr<AppModel> makeModel(std::unique_ptr<CloneEngine> engine = nullptr) {
    AppModel::Services services;
    services.defaults = defaults_;
    services.credentials = std::make_unique<FakeCredentialStore>(credentials_);
    services.engine =
        engine ? std::move(engine) : std::make_unique<RecordingCloneEngine>(engineLog_);
    services.voiceDesignEngine = std::make_unique<IdleDesignEngine>();
    services.telemetry = telemetry_;
    return std::make_unique<AppModel>(std::move(services));
  }

  // Sends one request past the HTTP layer and waits for its reply while events run.
  static Outcome speak(AppModel &model, const LocalAPISpeechRequest &request) {
    // Shared because std::function needs a callable that can be copied and a promise can only be
    // moved. It also keeps the promise alive for a reply that arrives after the wait was given up.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> future = promise->get_future();
    AppModelLocalAPIProbe::generate(
        model, request, [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
    auto outcome = awaitWithEvents(future);
    if (!outcome) {
      ADD_FAILURE() << "the speech request was never answered";
      // An outcome is still owed to the caller, so the missing answer is turned into a failure.
      return std::make_exception_ptr(std::runtime_error("unanswered"));
    }
    return *std::move(outcome);
  }

  // Pumps events until the model shows `state`.
  static bool showsState(AppModel &model, const LocalAPIState &state) {
    // Looks at the present state between rounds of events, so a state the model passes through
    // quickly can be missed, and one it already shows returns at once.
    return loopback::eventually([&] {
      QCoreApplication::processEvents();
      return model.localAPIState() == state;
    });
  }

  // One HTTP exchange with the API while the main thread keeps serving the model; "" when no
  // whole answer came within `patience`.
  static std::string exchange(const std::string &request,
                              std::chrono::seconds patience = loopback::patience) {
    // The client runs on a second thread because the main thread has to serve the model meanwhile.
    // Request and patience are captured by value, so the task does not depend on the caller's
    // variables.
    std::future<std::optional<std::string>> answer = std::async(std::launch::async, [=] {
      const FileDescriptor socket = loopback::connectTo(apiPort);
      // Bounds each receive. A future from std::async waits for its task when it is destroyed, so
      // without this a silent server would hold the test long after the patience ran out.
      const timeval timeout{patience.count(), 0};
      ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      loopback::sendAll(socket.get(), request);
      return loopback::receiveAll(socket.get());
    });
    // The first value_or covers a wait that ran out, the second an answer that was not received
    // whole.
    return awaitWithEvents(answer, patience).value_or(std::nullopt).value_or("");
  }

  // Returns a copy made under the lock, so a test can go through it while the engine goes on
  // recording.
  std::vector<CloneTakeRequest> engineRequests() {
    const std::lock_guard lock(engineLog_->mutex);
    return engineLog_->requests;
  }

  int idleReleases() {
    const std::lock_guard lock(engineLog_->mutex);
    return engineLog_->idleReleases;
  }

  std::shared_ptr<EngineLog> engineLog_ = std::make_shared<EngineLog>();
};

// Leaves format, speed, voice and language unset, which asks for the active voice and a language
// found from the text.
LocalAPISpeechRequest speechRequest(std::string input) {
  LocalAPISpeechRequest request;
  request.input = std::move(input);
  return request;
}

TEST_F(AppModelLocalAPITest, WithoutAModelEveryRequestIsRefusedFirst) {
  const auto model = makeModel();
  // Format, speed, voice and language would each be refused for themselves, so the answer shows
  // that the missing model is checked before them. The engine is neither asked for a take nor told
  // to schedule a release.
  LocalAPISpeechRequest request = speechRequest("Hello there.");
  request.responseFormat = "mp3";
  request.speed = 3;
  request.voice = "nobody";
  request.language = "klingon";

  EXPECT_EQ(refusalOf(speak(*model, request)), Refusal::modelUnavailable);
  EXPECT_TRUE(engineRequests().empty());
  EXPECT_EQ(idleReleases(), 0);
}

// Found but refused when checked, as every folder is in a build without integrity locks: the
// answer says so, and names the variable that lets a trusted folder load.
TEST_F(AppModelLocalAPITest, AFolderRefusedByItsCheckIsTheAnswersReason) {
  const fs::path folder = home() / "model";
  // Enough for the folder to be recognised as a model. The files can be empty because the check
  // that would read them is replaced below.
  for (const char *file : {"model.safetensors", "tokenizer_config.json",
                           "speech_tokenizer/config.json", "speech_tokenizer/model.safetensors"}) {
    writeText(folder / file, "");
  }
  writeText(folder / "config.json", R"({"tts_model_type": "base"})");
  // Stored before the model is built, so the folder is found as one remembered from an earlier run
  // rather than set by hand.
  defaults_->setString("modelPath", folder.string());
  // Filled in here instead of through makeModel, which leaves verifyModelFolder at its default.
  AppModel::Services services;
  services.defaults = defaults_;
  services.credentials = std::make_unique<FakeCredentialStore>(credentials_);
  services.engine = std::make_unique<RecordingCloneEngine>(engineLog_);
  services.voiceDesignEngine = std::make_unique<IdleDesignEngine>();
  services.verifyModelFolder = [](const fs::path &) {
    throw QwenModelPreparationError::unlockedBuild();
  };
  AppModel model(std::move(services));

  const Outcome outcome = speak(model, speechRequest("Hello there."));
  ASSERT_EQ(refusalOf(outcome), Refusal::modelRefused);
  try {
    std::rethrow_exception(std::get<std::exception_ptr>(outcome));
  } catch (const LocalAPIGenerationError &error) {
    EXPECT_EQ(error.status(), 503);
    EXPECT_STREQ(error.what(),
                 "The local voice model folder was found but refused: This build of Talvoro has "
                 "no model integrity lock, so it cannot verify this folder. To use a folder you "
                 "trust, start Talvoro with TALVORO_ALLOW_UNVERIFIED_MODEL=1.");
  }
  EXPECT_TRUE(engineRequests().empty());
}

TEST_F(AppModelLocalAPITest, ChecksRunInOrderAndChooseTheVoiceAndLanguage) {
  // The active voice is French and most rows speak English, so a take that wrongly used the
  // voice's language would show.
  const VoiceProfile maelle = storeCustomVoice("Maëlle", "french", "Un deux trois.");
  // Its name begins with the word that asks for the active voice, which makes sure that "default"
  // and a voice called "default voice" are told apart.
  const VoiceProfile other = storeCustomVoice("default voice", std::nullopt);
  const auto model = makeModel();
  model->setModelURL(home() / "model");
  // Makes the active voice differ from the first in the list, so "default" cannot pass by picking
  // the first one.
  ASSERT_TRUE(model->selectVoice(maelle));
  const VoiceProfile lenoria = model->voices().front();
  ASSERT_TRUE(lenoria.isBuiltIn());

  // Both sentences are long enough for their language to be recognised when the request names
  // none.
  const std::string english = "The weather is lovely today, so we are going to the park.";
  const std::string french = "Nous allons au marché demain matin avec toute la famille.";
  struct Row {
    std::optional<std::string> format;
    std::optional<double> speed;
    std::optional<std::string> voice;
    std::optional<std::string> language;
    std::string input;
    // A refusal, or else the voice and the language the take is asked for.
    std::optional<Refusal> refusal;
    std::optional<VoiceProfile> voiceUsed;
    std::string languageUsed;
  };
  // Voices are looked up by id in either case, so the rows use the id as written and in small
  // letters.
  const std::string upperID = other.id.uuidString();
  const std::string lowerID = QString::fromStdString(upperID).toLower().toStdString();
  // Rows with several faults fix the order of the checks: format, then speed, then voice, then
  // language. Format ignores case but not blanks. Speed may differ from 1 by 0.001, so 1.001
  // passes and 1.0011 does not. A voice is trimmed, and blank means the active one; "default" must
  // be in small letters, while names and ids ignore case. A language is a full name in any case,
  // so "fr" is refused; "AUTO", empty or absent means detection, and "12345", which has no words
  // to detect, ends up as English.
  const std::vector<Row> rows = {
      {"mp3", 1.5, {}, {}, english, Refusal::unsupportedFormat, {}, ""},
      {" wav", {}, {}, {}, english, Refusal::unsupportedFormat, {}, ""},
      {"WAV", {}, {}, "english", english, {}, maelle, "english"},
      {{}, 1.5, "nobody", "fr", english, Refusal::unsupportedSpeed, {}, ""},
      {{}, 1.0011, {}, {}, english, Refusal::unsupportedSpeed, {}, ""},
      {{}, 0.9995, {}, "english", english, {}, maelle, "english"},
      {{}, 1.001, {}, "english", english, {}, maelle, "english"},
      {{}, 1.0005, {}, "english", english, {}, maelle, "english"},
      {{}, {}, "nobody", "fr", english, Refusal::voiceNotFound, {}, ""},
      {{}, {}, "Default", "english", english, Refusal::voiceNotFound, {}, ""},
      {{}, {}, " Default ", "english", english, Refusal::voiceNotFound, {}, ""},
      {{}, {}, "default", "english", english, {}, maelle, "english"},
      {{}, {}, " default\n", "english", english, {}, maelle, "english"},
      {{}, {}, "", "english", english, {}, maelle, "english"},
      {{}, {}, " \n\t", "english", english, {}, maelle, "english"},
      {{}, {}, upperID, "english", english, {}, other, "english"},
      {{}, {}, " " + lowerID + " ", "english", english, {}, other, "english"},
      {{}, {}, "LENORIA", "english", english, {}, lenoria, "english"},
      {{}, {}, "DEFAULT VOICE", "english", english, {}, other, "english"},
      {{}, {}, {}, "fr", english, Refusal::unsupportedLanguage, {}, ""},
      {{}, {}, {}, "FRENCH", english, {}, maelle, "french"},
      {{}, {}, {}, "AUTO", french, {}, maelle, "french"},
      {{}, {}, {}, "", french, {}, maelle, "french"},
      {{}, {}, {}, {}, english, {}, maelle, "english"},
      {{}, {}, {}, {}, "12345", {}, maelle, "english"},
  };
  for (const Row &row : rows) {
    LocalAPISpeechRequest request = speechRequest(row.input);
    request.responseFormat = row.format;
    request.speed = row.speed;
    request.voice = row.voice;
    request.language = row.language;
    const auto where = ::testing::Message()
                       << row.format.value_or("-") << " " << row.speed.value_or(0) << " "
                       << row.voice.value_or("-") << " " << row.language.value_or("-");
    // The log grows from row to row, so each row compares against its own starting count.
    const std::size_t before = engineRequests().size();

    const Outcome outcome = speak(*model, request);

    const auto requests = engineRequests();
    if (row.refusal) {
      EXPECT_EQ(refusalOf(outcome), row.refusal) << where;
      EXPECT_EQ(requests.size(), before) << where;
      continue;
    }
    // Fatal, because the lines below read the last request and the row's voice, which exist for a
    // take that was made.
    ASSERT_TRUE(std::holds_alternative<LocalAPISpeechResult>(outcome))
        << where << outcomeText(outcome);
    ASSERT_EQ(requests.size(), before + 1) << where;
    // The request carries no voice id, so the path of the reference clip tells which voice was
    // chosen.
    EXPECT_EQ(requests.back().referenceURL, VoiceLibrary::audioURL(*row.voiceUsed)) << where;
    EXPECT_EQ(requests.back().language, row.languageUsed) << where;
  }
}

TEST_F(AppModelLocalAPITest, OneTakeFromTheModelsValuesStaysInGenerations) {
  storeCustomVoice("Maëlle", "french", "  Un deux trois.  ");
  const auto model = makeModel();
  const fs::path folder = home() / "model";
  model->setModelURL(folder);
  // A value unlike the usual one, to show that the API takes over the delivery set in the
  // application.
  model->setDeliveryAmount(0.8);
  model->addPronunciation("french", "Talvoro", "Tal-vo-ro");
  // The same word for another language; it must stay out of a French take.
  model->addPronunciation("german", "Talvoro", "Talfoh");
  LocalAPISpeechRequest request = speechRequest("  Bonjour, Talvoro vous parle.\n");
  request.voice = "maëlle";
  request.language = "french";

  const Outcome outcome = speak(*model, request);

  ASSERT_TRUE(std::holds_alternative<LocalAPISpeechResult>(outcome)) << outcomeText(outcome);
  const auto &result = std::get<LocalAPISpeechResult>(outcome);
  const auto requests = engineRequests();
  ASSERT_EQ(requests.size(), 1u);
  const CloneTakeRequest &take = requests.front();
  // The text reaches the engine exactly as sent, outer blanks and line break included, while the
  // stored transcript below arrives trimmed.
  EXPECT_EQ(take.text, request.input);
  EXPECT_EQ(take.referenceText, "Un deux trois.");
  EXPECT_EQ(take.modelURL, folder);
  EXPECT_EQ(take.language, "french");
  EXPECT_EQ(take.deliveryAmount, 0.8);
  EXPECT_EQ(take.replacements, (std::map<std::string, std::string>{{"Talvoro", "Tal-vo-ro"}}));
  EXPECT_EQ(take.takeNumber, 1);
  // An API request has no one to show progress to, so no callback is passed on.
  EXPECT_FALSE(take.progress);
  EXPECT_EQ(result.url, generationsFolder() / "talvoro-take-1.wav");
  EXPECT_EQ(result.format, "wav");
  // The file is still there after the reply, as the name of the test demands.
  EXPECT_TRUE(fs::exists(result.url));
  EXPECT_EQ(idleReleases(), 1);
}

// The client is told what the window shows for each kind of failure. A failure of no kind the
// application knows goes on unchanged, for the server to keep its words to the log.
TEST_F(AppModelLocalAPITest, FailuresAfterTheChecksAreToldInTheWindowsWords) {
  // Marks errors that were not turned into a LocalAPIFailure with "unchanged: ", so that a raw
  // message cannot be mistaken for one meant for the client.
  const auto told = [](const Outcome &outcome) -> std::string {
    try {
      std::rethrow_exception(std::get<std::exception_ptr>(outcome));
    } catch (const LocalAPIFailure &failure) {
      return failure.what();
    } catch (const std::exception &failure) {
      return std::string("unchanged: ") + failure.what();
    }
  };
  // The last argument leaves out the voice's clip; the stored voice is otherwise complete.
  const VoiceProfile silent = storeCustomVoice("Silent", "english", "", false);
  const auto model = makeModel();
  model->setModelURL(home() / "model");

  // A voice without its clip: the voice library's failure, before the engine.
  ASSERT_TRUE(model->selectVoice(silent));
  // Selecting the voice makes the window show the problem, and that very text is the expected
  // answer. Taking it from the model keeps the two wordings from drifting apart.
  const std::string shown = model->statusLabel().toStdString();
  LocalAPISpeechRequest request = speechRequest("Hello there.");
  request.voice = silent.name;
  EXPECT_EQ(told(speak(*model, request)), shown);
  EXPECT_EQ(idleReleases(), 0);

  // Keeps the error by value, as the callback outlives the argument, and with its own static type,
  // so that throwing it does not slice it down to a base class.
  const auto failing = [](auto error) {
    return [error](const CloneTakeRequest &) -> fs::path { throw error; };
  };
  // The first three rows are kinds with words of their own. The disk error and the invalid input
  // carry internal details, a path and a function name, and the expected text contains neither.
  // The last is a plain runtime_error, which passes through as it is.
  const struct {
    std::function<fs::path(const CloneTakeRequest &)> render;
    std::string told;
  } cases[] = {
      {failing(CloneEngineError(CloneEngineError::Kind::qualityThresholdNotMet)),
       CloneEngineError(CloneEngineError::Kind::qualityThresholdNotMet).message()},
      {failing(std::system_error(EROFS, std::generic_category(),
                                 "saveAudioArray: cannot create a file beside /home/ada/take.wav")),
       "This disk is read-only, so Talvoro cannot write there. Choose a place on another disk, "
       "or make this one writable."},
      {failing(qwen3tts::AudioGenerationError(qwen3tts::AudioGenerationError::Kind::invalidInput,
                                              "generateVoiceClone: empty reference codes")),
       "The voice model could not use this text or this voice's recording."},
      {failing(std::runtime_error("QwenCloneEngine: no take")),
       "unchanged: QwenCloneEngine: no take"},
  };
  int releases = 0;
  for (const auto &c : cases) {
    engineLog_->render = c.render;
    EXPECT_EQ(told(speak(*model, speechRequest("Hello there."))), c.told);
    // A failed take still lets the engine schedule its release; otherwise the model would stay in
    // memory after an error.
    EXPECT_EQ(idleReleases(), ++releases);
  }
}

TEST_F(AppModelLocalAPITest, RequestsLeaveTheStudioAlone) {
  const auto model = makeModel();
  model->setModelURL(home() / "model");
  // A Studio run in progress, with its takes on show.
  AppModelProbe::setGenerationID(*model, UUID::random());
  AppModelProbe::setPhase(*model, phaseOf(AppModel::Phase::Kind::generating));
  AppModelProbe::setCurrentTake(*model, 2);
  const std::vector<fs::path> takes = {home() / "studio-take-1.wav"};
  AppModelProbe::setTakes(*model, takes, 0);
  // Connected after the probe's own changes, so the count begins at zero with the API requests.
  int phaseChanges = 0;
  QObject::connect(model.get(), &AppModel::phaseChanged, [&] { ++phaseChanges; });

  // One refused and one successful request, since both roads must leave the window's state
  // untouched.
  EXPECT_EQ(refusalOf(speak(*model,
                            [] {
                              LocalAPISpeechRequest refused = speechRequest("Hello there.");
                              refused.speed = 2;
                              return refused;
                            }())),
            Refusal::unsupportedSpeed);
  // Succeeds although a Studio run is in progress: the lock on generation does not apply to the
  // API.
  EXPECT_TRUE(
      std::holds_alternative<LocalAPISpeechResult>(speak(*model, speechRequest("Hello there."))));

  EXPECT_EQ(model->phase(), phaseOf(AppModel::Phase::Kind::generating));
  EXPECT_EQ(phaseChanges, 0);
  EXPECT_EQ(model->outputURLs(), takes);
  EXPECT_EQ(model->currentTake(), 2);
  EXPECT_EQ(model->generationProgress(), 0);
  // A take made for the API is not entered as a project either.
  EXPECT_TRUE(model->projects().empty());
  EXPECT_TRUE(model->isGenerationLocked());
}

TEST_F(AppModelLocalAPITest, WithNoActiveVoiceTheFirstVoiceSpeaks) {
  storeCustomVoice("Maëlle", "french");
  const auto model = makeModel();
  model->setModelURL(home() / "model");
  // Cleared through the probe, because a new model would otherwise have a voice selected.
  AppModelProbe::clearSelectedVoice(*model);

  ASSERT_TRUE(
      std::holds_alternative<LocalAPISpeechResult>(speak(*model, speechRequest("Hello there."))));
  // The first voice is the built-in one, ahead of the custom voice stored above.
  EXPECT_EQ(engineRequests().back().referenceURL, VoiceLibrary::audioURL(model->voices().front()));
}

TEST_F(AppModelLocalAPITest, TheVoiceListFollowsTheVoices) {
  // Stored in this order so that the list can show newer voices first, after the built-in one.
  const VoiceProfile older = storeCustomVoice("Older", std::nullopt);
  const VoiceProfile newer = storeCustomVoice("Newer", "german");
  const auto model = makeModel();

  const auto listed = AppModelLocalAPIProbe::voices(*model);

  // The list gives ids in small letters, so the expected ones are converted the same way.
  const auto lower = [](const UUID &id) {
    return QString::fromStdString(id.uuidString()).toLower().toStdString();
  };
  // A voice without a language keeps the field empty instead of being given a default.
  EXPECT_EQ(listed, (std::vector<LocalAPIVoice>{
                        {"f8c68e06-a47c-4f65-bab5-ba5db728f001", "Lenoria", "built_in", "french"},
                        {lower(newer.id), "Newer", "custom", "german"},
                        {lower(older.id), "Older", "custom", std::nullopt},
                    }));
}

TEST_F(AppModelLocalAPITest, SwitchingOffANeverStartedServerChangesNothing) {
  const auto model = makeModel();
  int stateChanges = 0;
  QObject::connect(model.get(), &AppModel::localAPIStateChanged, [&] { ++stateChanges; });

  // The choice is stored even though nothing was running, and the launch step that follows must
  // respect it.
  model->setLocalAPIEnabled(false);
  model->completeLaunch();
  // Delivers signals that may still be queued, so that a count of zero means something.
  QCoreApplication::processEvents();

  EXPECT_EQ(defaults_->string("localAPIEnabled"), "false");
  EXPECT_FALSE(model->localAPIEnabled());
  EXPECT_EQ(model->localAPIState(), LocalAPIState::stopped());
  EXPECT_EQ(stateChanges, 0);
}

TEST_F(AppModelLocalAPITest, TheLaunchIsReportedOnlyWithConsent) {
  TelemetrySink sink;
  // makeModel hands telemetry_ to the model, so the client has to be in place first. It reports to
  // a sink inside the test.
  telemetry_ = std::make_shared<TelemetryClient>(
      TelemetryClient::Configuration{sink.baseURL(), "1.0", home() / "InstallationID"},
      [] { return true; }, TelemetryClient::AllowLoopbackHTTP{});

  makeModel()->completeLaunch();
  // Reports are sent from the global thread pool; without this wait the empty list could simply
  // mean that the report was still on its way.
  QThreadPool::globalInstance()->waitForDone();
  EXPECT_TRUE(sink.requests().empty());

  // Consent is read from the defaults, so a fresh model on the same defaults now reports its
  // launch.
  defaults_->setString("shareAnonymousDiagnostics", "true");
  makeModel()->completeLaunch();
  QThreadPool::globalInstance()->waitForDone();
  const auto requests = sink.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto event = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(event.at("event"), "app_launched");
  // Fixes the size of the report: a field added later has to be accounted for here.
  EXPECT_EQ(event.size(), 5u) << event.dump();
}

// The API's own port, in one test so that no two tests of the suite bind it at once. CTest runs
// it where no other program can hold the port (tests/Support/with-own-port); one that does
// anyway fails the test, as nothing here could be checked.
class AppModelLocalAPIServerTest : public AppModelLocalAPITest {
protected:
  void SetUp() override {
    AppModelLocalAPITest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so a taken port gives one clear
    // message instead of many.
    ASSERT_TRUE(portIsFree(apiPort))
        << "another program holds 127.0.0.1:" << apiPort << ", which this test needs; close it, "
        << "or run the tests as root for a network namespace of their own";
  }

  // Uses token_, so a model's token must have been stored there before a request is composed.
  std::string authorization() const { return "Authorization: Bearer " + token_ + "\r\n"; }

  std::string get(const std::string &path, bool withToken = true) const {
    return "GET " + path + " HTTP/1.1\r\n" + (withToken ? authorization() : "") + "\r\n";
  }

  // The length is counted in bytes, as HTTP requires, which also holds for text outside ASCII.
  std::string postSpeech(const std::string &body) const {
    return "POST /v1/audio/speech HTTP/1.1\r\n" + authorization() +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  // Starts the API through the launch step, as a stored switch does at launch.
  std::unique_ptr<AppModel> launchWithAPI(std::unique_ptr<CloneEngine> engine = nullptr) {
    // Has to be stored before completeLaunch(), which reads the switch and starts the server.
    defaults_->setString("localAPIEnabled", "true");
    auto model = makeModel(std::move(engine));
    token_ = model->localAPIToken().toStdString();
    model->completeLaunch();
    // Not fatal, because the fatal assertions cannot be used in a function that returns a value.
    EXPECT_TRUE(showsState(*model, LocalAPIState::running(apiPort)));
    return model;
  }

  // Switching on twice restarts the listener on the same port; off stops it.
  void switchesOnTwiceAndOff();
  // An enabled API whose port is taken shows the failure and stays enabled.
  void failsWhileThePortIsTaken();
  // A take (from a fake engine) comes back whole over HTTP and stays in Generations.
  void servesATakeFromGenerations();
  // The model with the speaking test model and the real cloning engine.
  void servesWithASmallCheckpoint();

  // Belongs to the model started last; each step sets it again for its own model.
  std::string token_;
};

// A status of 0 means that the response had no complete head.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
};

Answer parsed(const std::string &response) {
  Answer answer;
  const std::size_t headEnd = response.find("\r\n\r\n");
  // Twelve characters reach to the end of the status code: in "HTTP/1.1 200" the code starts at
  // position 9.
  if (response.size() < 12 || headEnd == std::string::npos) {
    return answer;
  }
  answer.status = std::stoi(response.substr(9, 3));
  const std::string head = response.substr(0, headEnd);
  const std::string field = "Content-Type: ";
  if (const std::size_t at = head.find(field); at != std::string::npos) {
    // Takes the text between the field name and the end of its line. The blank line is not part of
    // head, so for the last field find() returns npos, and substr() then runs to the end of head.
    answer.contentType = head.substr(at + field.size(), head.find("\r\n", at) - at - field.size());
  }
  answer.body = response.substr(headEnd + 4);
  return answer;
}

// Reads an unsigned number of up to four bytes, lowest byte first: C0 5D 00 00 gives 0x5DC0, which
// is 24000. The caller must make sure that at + width lies inside the string.
std::uint32_t littleEndian(const std::string &bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Going through unsigned char keeps a byte such as C0 from being extended with its sign, which
    // would set all the higher bits.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// The take files' one header: RIFF/WAVE, an 18-byte "fmt " chunk of mono 32-bit float samples
// (format tag 3, no extension) at 24 kHz, the "fact" chunk with the sample count, then the data.
void expectFloatMonoWAV(const std::string &bytes) {
  // The header takes 12 bytes for RIFF/WAVE, 8 + 18 for "fmt ", 8 + 4 for "fact" and 8 for the
  // head of "data", 58 in all. Fatal, since the subtraction below would wrap round on a shorter
  // body.
  ASSERT_GE(bytes.size(), 58u);
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(bytes.size() - 58);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own 8 bytes: a file of 74 bytes states 66.
  EXPECT_EQ(littleEndian(bytes, 4, 4), bytes.size() - 8);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  // In order: chunk size, format tag, channels, sample rate, bytes per second, bytes per frame,
  // bits per sample and the size of the extension. The widths add up to 22, which leads from byte
  // 16 to byte 38, where "fact" begins.
  const std::uint32_t format[] = {18, 3, 1, 24000, 24000 * 4, 4, 32, 0};
  const std::size_t widths[] = {4, 2, 2, 4, 4, 2, 2, 2};
  std::size_t at = 16;
  // The offset moves on before the index does, as it needs the width of the field just read.
  for (std::size_t i = 0; i < std::size(format); at += widths[i], ++i) {
    EXPECT_EQ(littleEndian(bytes, at, widths[i]), format[i]) << "at byte " << at;
  }
  EXPECT_EQ(bytes.substr(38, 4), "fact");
  EXPECT_EQ(littleEndian(bytes, 42, 4), 4u);
  // Four bytes a sample, so 16 bytes of data make 4 samples.
  EXPECT_EQ(littleEndian(bytes, 46, 4), dataBytes / 4);
  EXPECT_EQ(bytes.substr(50, 4), "data");
  EXPECT_EQ(littleEndian(bytes, 54, 4), dataBytes);
}

std::vector<fs::path> takesIn(const fs::path &folder) {
  std::vector<fs::path> takes;
  // A missing folder counts as empty; iterating over it would throw.
  if (fs::exists(folder)) {
    for (const auto &entry : fs::directory_iterator(folder)) {
      takes.push_back(entry.path());
    }
  }
  return takes;
}

void AppModelLocalAPIServerTest::switchesOnTwiceAndOff() {
  const auto model = makeModel();
  token_ = model->localAPIToken().toStdString();
  // Collects every change as it is signalled, so the short-lived starting states are caught too.
  std::vector<LocalAPIState> seen;
  QObject::connect(model.get(), &AppModel::localAPIStateChanged,
                   [&] { seen.push_back(model->localAPIState()); });

  model->setLocalAPIEnabled(true);
  ASSERT_TRUE(showsState(*model, LocalAPIState::running(apiPort)));
  model->setLocalAPIEnabled(true);
  // The model already shows running when the second switch is made, so waiting for that state
  // could return before the restart. Four recorded changes mean that both rounds of starting and
  // running are over.
  ASSERT_TRUE(loopback::eventually([&] {
    QCoreApplication::processEvents();
    return seen.size() >= 4;
  }));
  EXPECT_EQ(model->localAPIAddress(), "http://127.0.0.1:5105/v1");
  EXPECT_EQ(model->localAPIStatusLabel(), "Local only");
  EXPECT_EQ(parsed(exchange(get("/health"))).status, 200);

  model->setLocalAPIEnabled(false);
  ASSERT_TRUE(showsState(*model, LocalAPIState::stopped()));

  EXPECT_EQ(seen,
            (std::vector<LocalAPIState>{LocalAPIState::starting(), LocalAPIState::running(apiPort),
                                        LocalAPIState::starting(), LocalAPIState::running(apiPort),
                                        LocalAPIState::stopped()}));
  EXPECT_EQ(defaults_->string("localAPIEnabled"), "false");
  const FileDescriptor client = loopback::makeClientSocket();
  // A refused connection shows that the listener is really closed and not just reported as
  // stopped.
  EXPECT_EQ(loopback::connectSocket(client.get(), apiPort), ECONNREFUSED);
}

void AppModelLocalAPIServerTest::servesATakeFromGenerations() {
  const auto model = launchWithAPI();
  // Set after the server has started, so the folder is looked up for each request and not fixed at
  // launch.
  model->setModelURL(home() / "model");

  const Answer answer =
      parsed(exchange(postSpeech(R"({"input":"Hello there.","voice":"lenoria"})")));

  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.contentType, "audio/wav");
  expectFloatMonoWAV(answer.body);
  // Exactly one file, so the request neither made a second take nor left a temporary file behind.
  const auto takes = takesIn(generationsFolder());
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(readText(takes.front()), answer.body);
}

void AppModelLocalAPIServerTest::servesWithASmallCheckpoint() {
  const fs::path folder = home() / "model";
  testmodels::writeSpeakingTestModel(folder);
  // The built-in voice's own recording, and a script of three words: a user's first try.
  fs::copy_file(fs::path(TALVORO_SOURCE_RESOURCES) / "Voices" / "lenoria-master.wav",
                resources() / "Voices" / "lenoria-master.wav",
                fs::copy_options::overwrite_existing);
  // Hands back the folder it is given, so the real engine loads the test model without a prepared
  // copy.
  const ModelPreparer unchanged = [](const fs::path &given, QwenModelIntegrityProfile) {
    return given;
  };
  const auto model =
      launchWithAPI(std::make_unique<QwenCloneEngine>(unchanged, loadQwenSpeechModel));

  // Compared as text, so the order of the keys counts as well.
  const std::string healthBody = R"({"scope":"local","service":"talvoro","status":"ok"})";
  for (const std::string path : {"/health", "/v1/health"}) {
    const Answer health = parsed(exchange(get(path)));
    EXPECT_EQ(health.status, 200) << path;
    EXPECT_EQ(health.body, healthBody) << path;
  }
  // The list of voices needs the token; the same request with it is answered next.
  EXPECT_EQ(parsed(exchange(get("/v1/audio/voices", false))).status, 401);
  const Answer voices = parsed(exchange(get("/v1/audio/voices")));
  EXPECT_EQ(voices.status, 200);
  EXPECT_NE(voices.body.find(R"({"id":"f8c68e06-a47c-4f65-bab5-ba5db728f001","kind":"built_in",)"
                             R"("name":"Lenoria","native_language":"french"})"),
            std::string::npos)
      << voices.body;

  const std::string speech = R"({"input":"Hello over HTTP.","language":"english"})";
  // Sent before a model folder is set, so the refusal passes through the whole HTTP layer with its
  // status and text.
  const Answer noModel = parsed(exchange(postSpeech(speech)));
  EXPECT_EQ(noModel.status, 503);
  EXPECT_NE(noModel.body.find("The local voice model is not installed."), std::string::npos);

  model->setModelURL(folder);
  // A small model under the sanitizers speaks in seconds; the bound only keeps a fault from
  // hanging the test.
  const Answer take = parsed(exchange(postSpeech(speech), std::chrono::seconds(120)));
  EXPECT_EQ(take.status, 200) << take.body;
  EXPECT_EQ(take.contentType, "audio/wav");
  expectFloatMonoWAV(take.body);
  // The refused request above must have left no file. The count also depends on the folder having
  // been emptied before this step.
  const auto takes = takesIn(generationsFolder());
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(readText(takes.front()), take.body);
  // Reads the file back with the library's own loader, as a check independent of the header
  // comparison.
  const auto [rate, samples] = qwen3tts::loadAudioArray(takes.front());
  EXPECT_EQ(rate, 24000);
  EXPECT_GT(samples.size(), 0);
}

void AppModelLocalAPIServerTest::failsWhileThePortIsTaken() {
  const FileDescriptor holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Earlier connections may linger on the port; a listener keeps it taken all the same.
  const int on = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback::address(apiPort);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  // Listening is what keeps the port taken: a socket that is merely bound with SO_REUSEADDR would
  // not stop a server that sets the same option.
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  const auto model = makeModel();

  model->setLocalAPIEnabled(true);

  EXPECT_TRUE(loopback::eventually([&] {
    QCoreApplication::processEvents();
    // Compares the kind alone; the message that comes with it is checked separately.
    return model->localAPIState().kind == LocalAPIState::Kind::failed;
  }));
  EXPECT_FALSE(model->localAPIState().message.empty());
  // The failure does not undo the user's choice, so the next launch can try again.
  EXPECT_TRUE(model->localAPIEnabled());
  EXPECT_EQ(defaults_->string("localAPIEnabled"), "true");
  EXPECT_EQ(model->localAPIStatusLabel(), "Unavailable");
  EXPECT_EQ(model->localAPIFailureReason(), "Port 5105 is in use by another program.");
}

// The steps run one after another on the same port, so each has to destroy its model, and with it
// the server, before the next begins. They share one SetUp, and with it the home folder and the
// stored defaults.
TEST_F(AppModelLocalAPIServerTest, ServesOnItsPortEndToEnd) {
  {
    SCOPED_TRACE("switching");
    switchesOnTwiceAndOff();
  }
  {
    SCOPED_TRACE("port taken");
    failsWhileThePortIsTaken();
  }
  {
    SCOPED_TRACE("take over HTTP");
    servesATakeFromGenerations();
  }
  // The next step expects a single take in this folder, so the one just served has to go.
  fs::remove_all(generationsFolder());
  {
    SCOPED_TRACE("speaking model");
    servesWithASmallCheckpoint();
  }
}

} // namespace
