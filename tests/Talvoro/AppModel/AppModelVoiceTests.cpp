/*
 * Drives AppModel's voice operations and model folder choices against fakes, then checks the
 * phases, files and stored library they leave behind. The fakes read their answers from state
 * objects shared with the fixture and record their calls there, so a test sets the state first and
 * reads it back afterwards. The operations end through callbacks, so helpers start one and turn
 * the event loop until its answer has come. The state outlives a single model: tests that build
 * several in a loop clear the records they compare.
 */
#include "tests/Talvoro/AppModel/AppModelTestSupport.h"
#include "tests/Talvoro/AppModel/TelemetrySink.h"

#include "Platform/PCMWAVFileWriter.h"
#include "Talvoro/AppModel/ErrorDescription.h"
#include "Talvoro/Engines/CloneEngineError.h"
#include "Talvoro/Engines/VoiceDesignEngineError.h"
#include "Talvoro/Intake/AudioPreprocessor.h"
#include "Talvoro/Intake/SpeechTranscriberError.h"
#include "TalvoroCore/Library/VoiceLibraryError.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/ModelStorage/QwenModelPreparationError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QThreadPool>
#include <QUrl>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using Kind = AppModel::Phase::Kind;

// What the fake sample intake was asked and is to answer.
struct Intake {
  // None: the classifier cannot read the sample.
  std::optional<VoiceSampleAnalysis> analysis;
  // The classification runs until it is asked to stop, then tells so.
  bool analysesUntilStopped = false;
  // Both flags are atomic because the analysis runs on another thread: the test of the model's end
  // polls this one without turning the event loop.
  std::atomic<bool> analysing = false;
  std::atomic<bool> stopped = false;
  // When set, preparing throws after the range and the noise setting are recorded but before a
  // clip is written, so `clips` gains no entry.
  std::optional<AudioPreprocessorError::Kind> preparationFailure;
  // The clip's reported length in seconds. The clip itself holds just the word "reference", so
  // this number alone decides whether a transcript fits: eight words are kept with 3 and dropped
  // with 1.
  double clipDuration = 3;
  std::vector<fs::path> analysed;
  // One entry per preparation. An entry without a value means that the sample was prepared with no
  // range; an empty list means that preparation was not reached at all.
  std::vector<std::optional<TimeRange>> ranges;
  std::vector<bool> noiseReduction;
  std::vector<fs::path> clips;

  // When set, transcribing throws, but after the clip and the locales it was given have been
  // recorded.
  std::optional<SpeechTranscriberError::Kind> transcriptionFailure;
  std::string transcript = "Hello there, this is my voice.";
  std::vector<fs::path> transcribed;
  // One list per transcription, holding the locales in the order in which they are to be tried.
  std::vector<std::vector<std::string>> locales;
};

// Held by both the fixture and the engine: the model owns the engine, so this is the way a test
// reaches it once the model is built.
struct CloneState {
  std::vector<CloneTakeRequest> requests;
  // Reported as they stand during a render, before it fails or returns. Nothing here clamps them,
  // so a value above 1 reaches the model too.
  std::vector<double> progress;
  std::optional<CloneEngineError::Kind> failure;
  int idleReleases = 0;
};

class FakeCloneEngine final : public CloneEngine {
public:
  FakeCloneEngine(std::shared_ptr<CloneState> state, fs::path take)
      : state_(std::move(state))
      , take_(std::move(take)) {}

  // The order matters: the request and the progress come before the failure, so a failing render
  // is still counted and has moved the progress, yet leaves no take behind.
  fs::path generate(const CloneTakeRequest &request) override {
    state_->requests.push_back(request);
    for (const double fraction : state_->progress) {
      request.progress(fraction);
    }
    if (state_->failure) {
      throw CloneEngineError(*state_->failure);
    }
    // The same path is written at each success, so a later take replaces the earlier one.
    TemporaryHomeTest::writeText(take_, "take");
    return take_;
  }
  // Just counts; the edit tests expect one call after a render, whether it succeeded or failed.
  void scheduleIdleRelease() override { ++state_->idleReleases; }

private:
  std::shared_ptr<CloneState> state_;
  fs::path take_;
};

// Holds copies of the arguments, since the engine gets them as references that need not outlive
// the call.
struct DesignCall {
  std::string text;
  SpeechLanguage language = SpeechLanguage::automatic;
  std::string instruction;
  fs::path model;
};

struct DesignState {
  std::vector<DesignCall> calls;
  std::optional<VoiceDesignEngineError::Kind> failure;
  int releases = 0;
  // Points at the fixture's own log once makeVoiceModel() has built a model, and is null before
  // that. It must not be used after the fixture is gone.
  std::vector<std::string> *log = nullptr;
};

class FakeDesignEngine final : public DesignEngine {
public:
  FakeDesignEngine(std::shared_ptr<DesignState> state, fs::path sample)
      : state_(std::move(state))
      , sample_(std::move(sample)) {}

  fs::path generate(const std::string &text, SpeechLanguage language,
                    const std::string &instruction, const fs::path &modelURL) override {
    // Recorded before the failure is thrown, so an empty `calls` proves that the model refused the
    // design without reaching the engine.
    state_->calls.push_back({text, language, instruction, modelURL});
    if (state_->failure) {
      throw VoiceDesignEngineError(*state_->failure);
    }
    TemporaryHomeTest::writeText(sample_, "designed");
    return sample_;
  }
  // Writes to the same log as the phase and flag changes, so a test can tell whether the release
  // came before or after them.
  void release() override {
    ++state_->releases;
    if (state_->log) {
      state_->log->push_back("release");
    }
  }

private:
  std::shared_ptr<DesignState> state_;
  fs::path sample_;
};

// Plays silently, as long as it is not paused.
class SilentPlayer final : public AudioPlayer {
public:
  explicit SilentPlayer(fs::path url)
      : url_(std::move(url)) {}

  const fs::path &url() const override { return url_; }
  void play() override { playing_ = true; }
  void pause() override { playing_ = false; }
  bool isPlaying() const override { return playing_; }
  double currentTime() const override { return 0; }
  void setCurrentTime(double) override {}
  double duration() const override { return 4; }
  // Drops both callbacks, so playback does not report an end: what a test has started counts as
  // playing until pause() is called.
  void observe(std::function<void()>, std::function<void()>) override {}

private:
  fs::path url_;
  bool playing_ = false;
};

// The outcome of one voice operation, once it has ended.
struct Finished {
  // Null when the operation succeeded; message() is then empty, so comparing messages also catches
  // a success where a failure was expected.
  std::exception_ptr error;
  std::string transcript;

  std::string message() const { return error ? localizedDescription(error) : ""; }
};

// Runs the event loop until `finished` holds.
void runUntil(const bool &finished) {
  // A flag that is already set returns at once. Otherwise the loop sleeps until an event arrives,
  // so the flag must be set by a handler on this thread; an operation that does not answer hangs
  // the test rather than failing it.
  while (!finished) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

// Builds models on the fakes and turns callback operations into plain calls that return a
// Finished. The lists of phases and log entries grow over the whole test, so tests clear them just
// before the step whose order they compare.
class AppModelVoiceTest : public AppModelTest {
protected:
  // Voices, settings and the telemetry client must be in place before this is called: the model
  // takes them over here. The fakes' state can still be changed afterwards, since it is shared.
  std::unique_ptr<AppModel> makeVoiceModel() {
    AppModel::Services services;
    services.defaults = defaults_;
    services.credentials = std::make_unique<FakeCredentialStore>(credentials_);
    services.engine =
        std::make_unique<FakeCloneEngine>(clone_, home() / "Generations" / "take.wav");
    // A new name for each model, placed in the working directory where the model is expected to
    // leave nothing; the fixture keeps the path to check that the file is gone.
    designedSample_ = AudioPreprocessor::workingDirectory() /
                      ("designed-voice-" + UUID::random().uuidString() + ".wav");
    services.voiceDesignEngine = std::make_unique<FakeDesignEngine>(design_, designedSample_);
    services.telemetry = telemetry_;
    // Captures the shared flag, not its value, so a test can change the verdict for a model that
    // is already built.
    services.verifyModelFolder = [refuses = refusesModelFolders_](const fs::path &) {
      if (*refuses) {
        throw QwenModelPreparationError::unlockedBuild();
      }
    };
    services.openAudioPlayer = [](const fs::path &file) {
      return std::make_unique<SilentPlayer>(file);
    };
    services.analyzeSample = [intake = intake_](const fs::path &sample, std::stop_token stop) {
      intake->analysed.push_back(sample);
      // Set before the wait, so a test that sees it knows that the analysis is under way and can
      // be asked to stop.
      intake->analysing = true;
      while (intake->analysesUntilStopped && !stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Stored after the loop and before the possible throw, so it tells how the analysis ended
      // even when there is no analysis to return.
      intake->stopped = stop.stop_requested();
      if (!intake->analysis) {
        // The model takes this as a sample without a classification, not as a failed creation: the
        // voice is still made, with no range.
        throw std::runtime_error("unreadable sample");
      }
      return *intake->analysis;
    };
    services.prepareReference = [intake = intake_](const fs::path &, bool reduceBackgroundNoise,
                                                   std::optional<TimeRange> range) {
      // Recorded before the failure, so an empty list proves that the sample was refused earlier,
      // at its classification.
      intake->ranges.push_back(range);
      intake->noiseReduction.push_back(reduceBackgroundNoise);
      if (intake->preparationFailure) {
        throw AudioPreprocessorError(*intake->preparationFailure);
      }
      // A random name per call keeps two preparations apart, and the working directory lets a test
      // check that the model has removed the clip.
      const fs::path clip = AudioPreprocessor::workingDirectory() /
                            ("reference-" + UUID::random().uuidString() + ".wav");
      writeText(clip, "reference");
      intake->clips.push_back(clip);
      return PreparedReference{clip, AudioPreparationReport{1, 1, 0, intake->clipDuration}};
    };
    services.transcribe = [intake = intake_](const fs::path &clip,
                                             const std::vector<std::string> &locales) {
      intake->transcribed.push_back(clip);
      intake->locales.push_back(locales);
      if (intake->transcriptionFailure) {
        throw SpeechTranscriberError(*intake->transcriptionFailure);
      }
      return intake->transcript;
    };
    auto model = std::make_unique<AppModel>(std::move(services));
    // Connected once the model is built, so what its constructor signals is not recorded. The
    // phase goes into both lists: `phases_` keeps it whole, with its message, while `log_` keeps
    // its kind among the other events.
    QObject::connect(model.get(), &AppModel::phaseChanged, [this, model = model.get()] {
      phases_.push_back(model->phase());
      log_.push_back("phase:" + std::to_string(static_cast<int>(model->phase().kind)));
    });
    QObject::connect(model.get(), &AppModel::isDesigningVoiceChanged, [this, model = model.get()] {
      log_.push_back(model->isDesigningVoice() ? "designing" : "not designing");
    });
    // Set last, so that a release is logged among the phases of the model just built.
    design_->log = &log_;
    return model;
  }

  // Asks for noise reduction, while transcribe() below asks for none; the tests check that each
  // setting reaches the preparation unchanged.
  Finished createVoice(AppModel &model, const std::string &name, const fs::path &source,
                       const std::string &transcript = "",
                       SpeechLanguage language = SpeechLanguage::automatic) {
    return finish(
        [&](auto done) { model.createVoice(name, source, transcript, true, language, done); });
  }

  Finished transcribe(AppModel &model, SpeechLanguage language) {
    bool finished = false;
    Finished outcome;
    model.transcribeVoiceSample(sample(), false, language,
                                [&](std::string transcript, std::exception_ptr error) {
                                  // The flag is set after the outcome is filled in, because
                                  // runUntil() returns as soon as the flag holds.
                                  outcome = {error, std::move(transcript)};
                                  finished = true;
                                });
    runUntil(finished);
    return outcome;
  }

  Finished design(AppModel &model, const std::string &name, const std::string &previewText,
                  SpeechLanguage language = SpeechLanguage::automatic) {
    return finish([&](auto done) {
      model.createDesignedVoice(name, "A warm, low voice.", previewText, language, done);
    });
  }

  Finished update(AppModel &model, const VoiceProfile &voice, const std::string &name,
                  const std::string &transcript, const std::string &previewText) {
    return finish(
        [&](auto done) { model.updateVoice(voice, name, transcript, previewText, done); });
  }

  // Hands `start` the callback that ends the wait. The callback refers to locals of this call, so
  // it must run before runUntil() returns and not again after that.
  template <typename Start> Finished finish(Start start) {
    bool finished = false;
    Finished outcome;
    start([&](std::exception_ptr error) {
      outcome.error = error;
      finished = true;
    });
    runUntil(finished);
    return outcome;
  }

  // Just a path: no file is made here, and the fake intake does not open it. Tests where the
  // sample's length counts write one with writeSilence().
  fs::path sample() const { return home() / "Recordings" / "sample.m4a"; }

  // Stores the user's voices, with their clips, for the next model to load.
  void storeVoices(const std::vector<VoiceProfile> &voices) {
    // Writes the clips but no preview files; a test whose voice has a preview must write that file
    // itself, as SetUp() of the edit tests does.
    for (const VoiceProfile &voice : voices) {
      writeText(voicesFolder() / voice.audioFilename, "clip");
    }
    VoiceLibrary::save(voices);
  }

  static VoiceProfile userVoice(std::string name, std::optional<std::string> nativeLanguage,
                                std::optional<std::string> previewText = std::nullopt,
                                std::optional<std::string> previewFilename = std::nullopt) {
    // The clip is named after the id, the same rule that the creation test checks on voices the
    // model makes.
    const UUID id = UUID::random();
    return VoiceProfile{id,
                        std::move(name),
                        id.uuidString() + ".wav",
                        "The words of my clip.",
                        Date(1000),
                        std::nullopt,
                        std::move(nativeLanguage),
                        std::move(previewFilename),
                        std::move(previewText),
                        std::nullopt,
                        std::nullopt,
                        std::nullopt,
                        std::nullopt};
  }

  static const VoiceProfile *voiceNamed(const AppModel &model, const std::string &name) {
    for (const VoiceProfile &voice : model.voices()) {
      if (voice.name == name) {
        return &voice;
      }
    }
    return nullptr;
  }

  // A model folder with every required file, declaring the given model type.
  void makeModelFolder(const fs::path &folder, const std::string &type) {
    // The files are empty, which is enough here: the model accepts such a folder as complete, and
    // the fake verification does not look inside.
    for (const char *file :
         {"model.safetensors", "tokenizer_config.json", "speech_tokenizer/config.json",
          "speech_tokenizer/model.safetensors"}) {
      writeText(folder / file, "");
    }
    // For the type "base" the file reads {"tts_model_type": "base"}. The declared type is what
    // tells a base folder from a voice design one, as the file names are the same.
    writeText(folder / "config.json", R"({"tts_model_type": ")" + type + R"("})");
  }

  std::shared_ptr<Intake> intake_ = std::make_shared<Intake>();
  // The verification of base model folders refuses every folder while this holds.
  std::shared_ptr<bool> refusesModelFolders_ = std::make_shared<bool>(false);
  std::shared_ptr<CloneState> clone_ = std::make_shared<CloneState>();
  std::shared_ptr<DesignState> design_ = std::make_shared<DesignState>();
  // Where the design engine writes its sample.
  fs::path designedSample_;
  std::vector<AppModel::Phase> phases_;
  std::vector<std::string> log_;
};

// Must spell an entry exactly as the phase handler in makeVoiceModel() does, or the comparisons of
// the log fail.
std::string phaseEntry(Kind kind) {
  return "phase:" + std::to_string(static_cast<int>(kind));
}

// Voice creation.

TEST_F(AppModelVoiceTest, ACreatedVoiceIsStoredFirstAmongTheUsersVoicesAndActive) {
  storeVoices({userVoice("Older", "english")});
  const auto model = makeVoiceModel();
  // Leaves just the phases of the creation itself for the comparison below.
  phases_.clear();

  const Finished outcome =
      createVoice(*model, "  Ada \n", sample(), "  Bonjour, je suis contente de vous voir. ",
                  SpeechLanguage::automatic);

  ASSERT_FALSE(outcome.error) << outcome.message();
  // The built-in voice, the new one and "Older": a new voice goes in at index 1, behind the
  // built-in voice and ahead of the user's earlier ones.
  ASSERT_EQ(model->voices().size(), 3u);
  const VoiceProfile &created = model->voices()[1];
  EXPECT_TRUE(model->voices()[0].isBuiltIn());
  EXPECT_EQ(model->voices()[2].name, "Older");
  EXPECT_EQ(created.name, "Ada");
  EXPECT_EQ(created.transcript, "Bonjour, je suis contente de vous voir.");
  // The language was left automatic, so it comes from the French transcript, not from a setting.
  EXPECT_EQ(created.nativeLanguage, "french");
  EXPECT_EQ(created.audioFilename, created.id.uuidString() + ".wav");
  EXPECT_EQ(readText(voicesFolder() / created.audioFilename), "reference");
  EXPECT_FALSE(created.previewFilename || created.previewText || created.previewLanguage ||
               created.previewFilenamesByLanguage || created.builtInResource);
  EXPECT_FALSE(fs::exists(intake_->clips.front())) << "the voice keeps its own copy";
  EXPECT_EQ(model->selectedVoiceID(), created.id);
  EXPECT_EQ(model->sourceURL(), voicesFolder() / created.audioFilename);
  // A plain creation goes straight from preparing to ready; no transcribing phase appears,
  // although the sample has been cleaned and cut.
  EXPECT_EQ(phases_, (std::vector{phaseOf(Kind::preparing), phaseOf(Kind::ready)}));
  EXPECT_EQ(intake_->analysed, std::vector{sample()});
  EXPECT_EQ(intake_->noiseReduction, std::vector{true});

  const auto stored = VoiceLibrary::load();
  // The stored list counts the built-in voice as well, so its indexes match those of the model's
  // list.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1].id, created.id);
}

TEST_F(AppModelVoiceTest, ANewVoicesNameTranscriptAndNativeLanguage) {
  struct Case {
    std::string name;
    std::string transcript;
    double clipDuration;
    SpeechLanguage language;
    std::string expectedName;
    std::string expectedTranscript;
    std::string expectedLanguage;
  };
  const std::string english = "Hello there, this is how my voice sounds.";
  // The rows cover the rules in turn: a blank name becomes "My voice"; a chosen language wins over
  // the English of the transcript; "Hi" is kept as the transcript but is too short to detect a
  // language from, so the system's language is used.
  const std::vector<Case> cases = {
      {"", english, 3, SpeechLanguage::automatic, "My voice", english, "english"},
      {" \n\t ", english, 3, SpeechLanguage::german, "My voice", english, "german"},
      // Too many words for one second: dropped, and the system's language stands in.
      {"Fast", english, 1, SpeechLanguage::automatic, "Fast", "", "japanese"},
      {"Short", "Hi", 1, SpeechLanguage::automatic, "Short", "Hi", "japanese"},
      {"Typed", "", 3, SpeechLanguage::spanish, "Typed", "", "spanish"},
  };
  // Japanese is neither chosen nor spoken in a row, so where it shows up it can only have come
  // from the system's language.
  useLocale("ja-JP", {"ja-JP"});
  for (const Case &test : cases) {
    intake_->clipDuration = test.clipDuration;
    const auto model = makeVoiceModel();
    const Finished outcome =
        createVoice(*model, test.name, sample(), test.transcript, test.language);
    ASSERT_FALSE(outcome.error) << outcome.message();
    // The voices of earlier rows stay in the library, so the new one is looked up as the selected
    // voice and not by its position in the list.
    const auto created = model->selectedVoice();
    ASSERT_TRUE(created && !created->isBuiltIn());
    EXPECT_EQ(created->name, test.expectedName) << test.name;
    EXPECT_EQ(created->transcript, test.expectedTranscript) << test.name;
    EXPECT_EQ(created->nativeLanguage, test.expectedLanguage) << test.name;
  }
}

// Writes a silent 16-bit WAV file of `seconds` at 8 kHz.
void writeSilence(const fs::path &file, int seconds) {
  fs::create_directories(file.parent_path());
  PCMWAVFileWriter writer(file, 8000);
  // One block is one second at 8000 samples a second, so 20 seconds are written as 20 blocks,
  // 160,000 samples in all.
  const std::vector<std::int16_t> second(8000, 0);
  for (int index = 0; index < seconds; ++index) {
    writer.append(second);
  }
  writer.finish();
}

// The classification measures the length it analysed: the range is asked for that length.
TEST_F(AppModelVoiceTest, TheRangeToCloneFromComesFromTheClassificationAndItsLength) {
  VoiceSampleAnalysis speech;
  // The windows last one second and start half a second apart. Windows 10 to 19 hold the speech:
  // they start between 5 and 9.5 seconds, so the speech runs from 5 to 10.5 seconds.
  for (int window = 0; window < 36; ++window) {
    const bool speaking = window >= 10 && window < 20;
    speech.windows.push_back({window * 0.5, 1, speaking ? 0.9 : 0.1, 0.05});
  }
  // Longer than the windows reach: the last one starts at 17.5 seconds and ends at 18.5. A length
  // taken from the windows would therefore differ from the measured one.
  speech.duration = 20;
  // The same windows with no measured length. The speech in them is not enough: without a length
  // no range is asked for.
  VoiceSampleAnalysis unmeasured = speech;
  unmeasured.duration = 0;
  struct Case {
    std::string label;
    std::optional<VoiceSampleAnalysis> analysis;
    std::optional<TimeRange> expected;
  };
  // The expected range comes from preferredRange() itself, so this checks the arguments the model
  // passes, such as the length of 20, and not how the range is picked.
  const std::vector<Case> cases = {
      {"classified", speech, speech.preferredRange(12, 20)},
      {"unclassifiable", std::nullopt, std::nullopt},
      {"no length", unmeasured, std::nullopt},
  };
  // Without this, a missing range would make the first row expect the same as the other two, and
  // the test would no longer tell them apart.
  ASSERT_TRUE(speech.preferredRange(12, 20));
  writeSilence(sample(), 20);
  for (const Case &test : cases) {
    intake_->analysis = test.analysis;
    intake_->ranges.clear();
    const auto model = makeVoiceModel();
    const Finished outcome = createVoice(*model, "Range", sample());
    ASSERT_FALSE(outcome.error) << test.label << ": " << outcome.message();
    EXPECT_EQ(intake_->ranges, std::vector{test.expected}) << test.label;
  }
}

// Quitting during an analysis: the model's end asks the analysis to stop and waits for it.
TEST_F(AppModelVoiceTest, TheModelsEndStopsARunningAnalysis) {
  // Must be set before the creation starts, or the analysis could end before the model does.
  intake_->analysesUntilStopped = true;
  auto model = makeVoiceModel();
  model->createVoice("Long", sample(), "", true, SpeechLanguage::automatic,
                     [](std::exception_ptr) {});
  // Waits until the analysis has really begun; ending the model earlier might mean that it is not
  // run at all. No events are handled here, so the creation cannot finish in the meantime.
  while (!intake_->analysing) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  model.reset();
  // The flag is written after the analysis has left its loop, so reading it right after the reset
  // also shows that the model's end waited for that.
  EXPECT_TRUE(intake_->stopped);
}

TEST_F(AppModelVoiceTest, ASampleWithNoSpeechWindowIsRefusedAsHoldingNoClearVoice) {
  // Twelve seconds of music: every window sure of music, none of speech.
  VoiceSampleAnalysis music;
  // 23 windows half a second apart: the last starts at 11 seconds and ends at 12, the length of
  // the file written below.
  for (int window = 0; window < 23; ++window) {
    music.windows.push_back({window * 0.5, 1, 0.05, 0.8});
  }
  writeSilence(sample(), 12);
  intake_->analysis = music;
  const auto model = makeVoiceModel();
  const Finished outcome = createVoice(*model, "Music", sample());
  const std::string refusal =
      AudioPreprocessorError(AudioPreprocessorError::Kind::noClearVoice).message();
  EXPECT_EQ(outcome.message(), refusal);
  EXPECT_EQ(model->phase(), AppModel::Phase::failed(refusal));
  // The refusal falls between the two intake steps: the sample has been classified, but preparing
  // it has not begun.
  EXPECT_TRUE(intake_->ranges.empty()) << "nothing of the sample was prepared";
  EXPECT_EQ(model->voices().size(), 1u);
}

TEST_F(AppModelVoiceTest, AFailedCreationShowsTheError) {
  const auto model = makeVoiceModel();

  // No classification is set, so the sample gets past that step and the failure comes from the
  // preparation.
  intake_->preparationFailure = AudioPreprocessorError::Kind::noClearVoice;
  Finished outcome = createVoice(*model, "Ada", sample());
  const std::string conversion = AudioPreprocessorError(*intake_->preparationFailure).message();
  EXPECT_EQ(outcome.message(), conversion);
  EXPECT_EQ(model->phase(), AppModel::Phase::failed(conversion));
  // One voice is the built-in one: the failed creation has added nothing.
  EXPECT_EQ(model->voices().size(), 1u);
}

// Files larger than `bytes` cannot be written while it lives, as on a full disk.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // A write past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error instead, which is what the model has to handle.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft limit and keeps the hard one, because a process without special rights
    // cannot raise a hard limit again and the destructor could not restore it.
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back before the signal handler does; the other way round, a write in between
  // could end the process. Both settings hold for the whole process, worker threads included.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  // A copy would restore the settings a second time, perhaps while another limit is meant to hold.
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
  rlimit saved_{};
  void (*previousHandler_)(int) = nullptr;
};

// A new voice whose index cannot be written never reaches the list (nor the screens, which would
// make its card and take it down again in one turn), its clip goes from the Voices folder, and
// the error shows; the next save is not spoiled by it.
TEST_F(AppModelVoiceTest, AVoiceThatCouldNotBeSavedIsTakenBackAndItsErrorShown) {
  // Two ways for the index to fail after the clip is in place, tried on both ways to make a voice.
  // The byte FF cannot occur in UTF-8, so such a name cannot go into the index; the small limit
  // stops the write itself.
  const struct {
    const char *label;
    bool designed;
    const char *name;
    bool fullDisk;
  } cases[] = {
      {"created, a name that is not UTF-8", false, "Ad\xFF", false},
      {"created, a full disk", false, "Ada", true},
      {"designed, a name that is not UTF-8", true, "Ad\xFF", false},
      {"designed, a full disk", true, "Ada", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const auto model = makeVoiceModel();
    model->setVoiceDesignModelURL(home() / "design-model");
    const UUID builtIn = model->voices().front().id;
    // Counts signals rather than comparing lists, as a voice added and then taken back would leave
    // the list looking the same.
    int listChanges = 0;
    QObject::connect(model.get(), &AppModel::voicesChanged, [&listChanges] { ++listChanges; });
    Finished outcome;
    {
      // Room for the clip, not for the index.
      const FileSizeLimit limit(c.fullDisk ? 100 : RLIM_INFINITY);
      // The clips are 9 bytes ("reference") and 8 bytes ("designed"), so they fit into the 100
      // bytes while the index does not. The block ends here so that the checks below run with the
      // old limit back.
      outcome = c.designed ? design(*model, c.name, "Hello there, how are you?")
                           : createVoice(*model, c.name, sample());
    }
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(model->phase(), AppModel::Phase::failed(outcome.message()));
    EXPECT_EQ(model->voices().size(), 1u);
    EXPECT_EQ(listChanges, 0);
    EXPECT_EQ(model->selectedVoiceID(), builtIn);
    // No clip and no part of an index may be left. fs::is_empty() throws when the folder does not
    // exist, so the folder itself has to be there.
    EXPECT_TRUE(fs::is_empty(voicesFolder()));
    EXPECT_TRUE(fs::is_empty(AudioPreprocessor::workingDirectory()));
    // The same model saves again without the limit. Two stored voices, the built-in one and "Bea",
    // show that the failed voice did not slip in with this save.
    EXPECT_FALSE(createVoice(*model, "Bea", sample()).error);
    EXPECT_EQ(VoiceLibrary::load().size(), 2u);
    // Starts the next case with no stored voices, so the counts of one and two hold for it as
    // well.
    fs::remove_all(voicesFolder());
  }
}

// Transcription.

TEST_F(AppModelVoiceTest, TranscriptionTriesTheLocalesInOrderOnThePreparedClip) {
  const auto locales = [](std::vector<SpeechLanguage> languages) {
    std::vector<std::string> identifiers;
    for (const SpeechLanguage language : languages) {
      identifiers.push_back(language.recognitionLocale());
    }
    return identifiers;
  };
  // The fixed order that follows the preferred languages. Its members stay in even when they were
  // already tried first.
  const std::vector<SpeechLanguage> rest = {SpeechLanguage::english,    SpeechLanguage::french,
                                            SpeechLanguage::spanish,    SpeechLanguage::japanese,
                                            SpeechLanguage::german,     SpeechLanguage::italian,
                                            SpeechLanguage::portuguese, SpeechLanguage::chinese,
                                            SpeechLanguage::korean,     SpeechLanguage::russian};
  // The chosen language, then the system's, then the whole fixed list: 12 entries, with French and
  // Spanish in twice. Automatic has no chosen language, so its list starts with Spanish and has
  // 11.
  auto french = std::vector<SpeechLanguage>{SpeechLanguage::french, SpeechLanguage::spanish};
  french.insert(french.end(), rest.begin(), rest.end());
  auto automatic = std::vector<SpeechLanguage>{SpeechLanguage::spanish};
  automatic.insert(automatic.end(), rest.begin(), rest.end());
  useLocale("es-ES", {"es-ES"});
  const auto model = makeVoiceModel();
  phases_.clear();

  const Finished outcome = transcribe(*model, SpeechLanguage::french);
  ASSERT_FALSE(outcome.error) << outcome.message();
  EXPECT_EQ(outcome.transcript, intake_->transcript);
  // The transcriber is given the prepared clip and not the original recording.
  EXPECT_EQ(intake_->transcribed, intake_->clips);
  EXPECT_FALSE(fs::exists(intake_->clips.front())) << "the clip is only for the transcriber";
  EXPECT_EQ(intake_->noiseReduction, std::vector{false});
  EXPECT_EQ(phases_, (std::vector{phaseOf(Kind::preparing), phaseOf(Kind::transcribing),
                                  phaseOf(Kind::ready)}));
  // Run after the checks above, since a second transcription adds to the same records of phases,
  // clips and noise settings.
  ASSERT_FALSE(transcribe(*model, SpeechLanguage::automatic).error);
  ASSERT_EQ(intake_->locales.size(), 2u);
  EXPECT_EQ(intake_->locales[0], locales(french));
  EXPECT_EQ(intake_->locales[1], locales(automatic));
  EXPECT_EQ(intake_->clips.size(), 2u) << "every call prepares the sample afresh";
  // Transcribing hands the text back and makes no voice of the sample.
  EXPECT_EQ(model->voices().size(), 1u);
}

TEST_F(AppModelVoiceTest, TranscriptionEndsIdleWithoutAnActiveVoiceAndShowsItsFailure) {
  const auto model = makeVoiceModel();
  // With no voice selected there is nothing to be ready with, so a successful transcription ends
  // in idle, not in ready.
  AppModelProbe::clearSelectedVoice(*model);
  ASSERT_FALSE(transcribe(*model, SpeechLanguage::english).error);
  EXPECT_EQ(model->phase(), phaseOf(Kind::idle));

  // Set after the successful call on the same model, so the failure has to replace the idle phase
  // that the first call left.
  intake_->transcriptionFailure = SpeechTranscriberError::Kind::noSpeech;
  const Finished outcome = transcribe(*model, SpeechLanguage::english);
  EXPECT_EQ(outcome.message(),
            "No clear speech was detected. You can type the transcript instead.");
  EXPECT_EQ(model->phase(), AppModel::Phase::failed(outcome.message()));
}

TEST_F(AppModelVoiceTest, WithoutRecognitionTranscriptionIsUnavailable) {
  // No `transcribe` service is set. A preparation is given, so the sample gets as far as the
  // transcription and the error is the one for missing recognition, not one of an earlier step.
  AppModel::Services services;
  services.defaults = defaults_;
  services.credentials = std::make_unique<FakeCredentialStore>(credentials_);
  services.engine = std::make_unique<IdleCloneEngine>();
  services.voiceDesignEngine = std::make_unique<IdleDesignEngine>();
  services.prepareReference = [home = home()](const fs::path &, bool, std::optional<TimeRange>) {
    return PreparedReference{home / "clip.wav", {}};
  };
  AppModel model(std::move(services));
  const Finished outcome = transcribe(model, SpeechLanguage::english);
  EXPECT_EQ(outcome.message(),
            SpeechTranscriberError(SpeechTranscriberError::Kind::unavailable).message());
}

// Design.

TEST_F(AppModelVoiceTest, ADesignedVoiceIsStoredActivatedAndTheEngineReleased) {
  storeVoices({userVoice("Older", "english")});
  // French differs from the English "Hi!", so a native language of French can only come from the
  // system.
  useLocale("fr-FR", {"fr-FR"});
  const auto model = makeVoiceModel();
  model->setVoiceDesignModelURL(home() / "design-model");
  log_.clear();

  // The blank name is replaced by "Designed voice", and the text is trimmed before it goes to the
  // engine and into the transcript.
  const Finished outcome = design(*model, "  ", "  Hi!  ");

  ASSERT_FALSE(outcome.error) << outcome.message();
  ASSERT_EQ(design_->calls.size(), 1u);
  EXPECT_EQ(design_->calls[0].text, "Hi!");
  // The engine still gets automatic: the fallback to the system's language is used for the stored
  // voice and not passed on here.
  EXPECT_EQ(design_->calls[0].language, SpeechLanguage::automatic);
  EXPECT_EQ(design_->calls[0].instruction, "A warm, low voice.");
  EXPECT_EQ(design_->calls[0].model, home() / "design-model");
  ASSERT_EQ(model->voices().size(), 3u);
  const VoiceProfile &created = model->voices()[1];
  EXPECT_EQ(created.name, "Designed voice");
  EXPECT_EQ(created.transcript, "Hi!");
  // Too short to detect: the system's language.
  EXPECT_EQ(created.nativeLanguage, "french");
  EXPECT_EQ(readText(voicesFolder() / created.audioFilename), "designed");
  EXPECT_FALSE(fs::exists(designedSample_)) << "the voice keeps its own copy";
  EXPECT_EQ(model->selectedVoiceID(), created.id);
  EXPECT_FALSE(model->isDesigningVoice());
  EXPECT_EQ(design_->releases, 1);
  // The order is the point: the flag goes up before the phase changes, the voice is ready before
  // the flag goes down, and the engine is released last.
  EXPECT_EQ(log_, (std::vector<std::string>{"designing", phaseEntry(Kind::generating),
                                            phaseEntry(Kind::ready), "not designing", "release"}));
  EXPECT_EQ(VoiceLibrary::load()[1].id, created.id);
}

TEST_F(AppModelVoiceTest, ADesignRefusedBeforeItStartsChangesNothing) {
  struct Case {
    bool hasModel;
    std::string previewText;
    std::string message;
  };
  // Each row breaks one condition: the first has a good text but no model folder, the second a
  // folder but a text that is blank once trimmed.
  const std::vector<Case> cases = {
      {false, "Hello there", "Choose a complete Qwen3-TTS VoiceDesign model folder."},
      {true, "  \n ", "Write something to create speech."},
  };
  for (const Case &test : cases) {
    const auto model = makeVoiceModel();
    if (test.hasModel) {
      model->setVoiceDesignModelURL(home() / "design-model");
    }
    log_.clear();
    const Finished outcome = design(*model, "Name", test.previewText);
    EXPECT_EQ(outcome.message(), test.message);
    EXPECT_EQ(model->phase(), phaseOf(Kind::ready));
    // An empty log means that neither the flag nor the phase changed, not even for a moment, and
    // that the engine was not released.
    EXPECT_TRUE(log_.empty());
    EXPECT_TRUE(design_->calls.empty());
    EXPECT_EQ(design_->releases, 0);
  }
}

TEST_F(AppModelVoiceTest, AFailedDesignClearsTheFlagShowsTheErrorThenReleases) {
  const auto model = makeVoiceModel();
  model->setVoiceDesignModelURL(home() / "design-model");
  // The engine records the call and then throws, so this failure comes after the design has
  // started, unlike the refusals above.
  design_->failure = VoiceDesignEngineError::Kind::unusableResult;
  log_.clear();

  const Finished outcome = design(*model, "Name", "Hello there, how are you?");

  const std::string message = VoiceDesignEngineError(*design_->failure).message();
  EXPECT_EQ(outcome.message(), message);
  EXPECT_EQ(model->phase(), AppModel::Phase::failed(message));
  // Unlike a success, the flag goes down before the final phase is shown. The release comes last
  // in both.
  EXPECT_EQ(log_, (std::vector<std::string>{"designing", phaseEntry(Kind::generating),
                                            "not designing", phaseEntry(Kind::failed), "release"}));
  EXPECT_EQ(model->voices().size(), 1u);
}

TEST_F(AppModelVoiceTest, EveryCreationIsRefusedWhileBusy) {
  const auto model = makeVoiceModel();
  model->setVoiceDesignModelURL(home() / "design-model");
  const std::vector<std::function<Finished()>> operations = {
      [&] { return createVoice(*model, "Ada", sample()); },
      [&] { return transcribe(*model, SpeechLanguage::english); },
      [&] { return design(*model, "Ada", "Hello there"); },
  };
  // Busy has two signs, tried one at a time: a working phase, and a generation id that is still
  // set although the phase already says complete. Either one is enough to refuse.
  for (const bool byRun : {false, true}) {
    if (byRun) {
      AppModelProbe::setPhase(*model, phaseOf(Kind::complete));
      AppModelProbe::setGenerationID(*model, UUID::random());
    } else {
      AppModelProbe::setPhase(*model, phaseOf(Kind::generating));
    }
    const AppModel::Phase before = model->phase();
    for (const auto &operation : operations) {
      // The refusal arrives through the callback like other errors, but the phase stays as it was:
      // a failed phase would hide the work that is still going on.
      EXPECT_EQ(operation().message(), "Creating speech…");
      EXPECT_EQ(model->phase(), before);
    }
    // Takes the id away again, so the model is not left with a generation that nothing is running.
    AppModelProbe::setGenerationID(*model, std::nullopt);
  }
  EXPECT_TRUE(intake_->analysed.empty());
  EXPECT_TRUE(design_->calls.empty());
  EXPECT_EQ(model->voices().size(), 1u);
}

TEST_F(AppModelVoiceTest, OnlyCreatedVoicesAreReportedWithTheirKindAndLanguage) {
  TelemetrySink sink;
  // Must be set before makeVoiceModel(), which hands the client to the model. The sink is a plain
  // HTTP server on this machine, which the last argument admits.
  telemetry_ = std::make_shared<TelemetryClient>(
      TelemetryClient::Configuration{sink.baseURL(), "1.0", home() / "InstallationID"},
      [] { return true; }, TelemetryClient::AllowLoopbackHTTP{});
  defaults_->setString("shareAnonymousDiagnostics", "true");
  const auto model = makeVoiceModel();
  model->setVoiceDesignModelURL(home() / "design-model");

  // Four operations follow, of which two should be reported: the transcription and the deletion
  // must not send anything.
  ASSERT_FALSE(createVoice(*model, "Ada", sample(), "", SpeechLanguage::german).error);
  ASSERT_FALSE(transcribe(*model, SpeechLanguage::english).error);
  ASSERT_FALSE(design(*model, "Designed", "Hello there, how are you today?").error);
  model->deleteVoice(*model->selectedVoice());
  // Waits for the tasks of the global thread pool, so that a report still on its way is counted
  // below.
  QThreadPool::globalInstance()->waitForDone();

  const auto requests = sink.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Sends may arrive in any order.
  std::map<std::string, std::string> languageByKind;
  for (const auto &request : requests) {
    const auto event = nlohmann::json::parse(request.body);
    EXPECT_EQ(event.at("event"), "voice_created");
    languageByKind[event.at("voiceKind")] = event.at("language");
  }
  // What is reported is the language passed in: the design was left automatic and is sent as
  // "auto", whatever native language the voice was given.
  EXPECT_EQ(languageByKind,
            (std::map<std::string, std::string>{{"custom", "german"}, {"designed", "auto"}}));
  // The designed voice was selected and has been deleted, so index 1 is now "Ada".
  EXPECT_EQ(model->voices()[1].nativeLanguage, "german");
}

// Editing.

class AppModelVoiceEditTest : public AppModelVoiceTest {
protected:
  // A voice of the user's with a rendered English preview.
  static VoiceProfile rendered() {
    VoiceProfile voice = userVoice("Mira", "english", "Hello from Mira, my own voice.");
    // Follows the model's own naming, the id, "-preview-" and the language, so that a new French
    // preview gets a name of its own beside this one.
    voice.previewFilename = voice.id.uuidString() + "-preview-english.wav";
    voice.previewFilenamesByLanguage = {{{"english", *voice.previewFilename}}};
    return voice;
  }

  void SetUp() override {
    AppModelVoiceTest::SetUp();
    // storeVoices() writes clips but no previews, so the preview file is made here.
    writeText(voicesFolder() / *mira_.previewFilename, "english preview");
    storeVoices({mira_});
  }

  std::unique_ptr<AppModel> makeEditModel() {
    auto model = makeVoiceModel();
    // Rendering needs a base model path to be set. The folder is not created, because the fake
    // engine does not open it.
    model->setModelURL(home() / "base-model");
    phases_.clear();
    return model;
  }

  // Returns a reference into the model's list, valid until that list changes. A missing voice
  // throws, which fails the test instead of handing back a null pointer.
  const VoiceProfile &storedMira(const AppModel &model) const {
    for (const VoiceProfile &voice : model.voices()) {
      if (voice.id == mira_.id) {
        return voice;
      }
    }
    throw std::logic_error("Mira is gone");
  }

  // Built anew for each test, before SetUp() runs, so its random id and its file names are ready
  // to be stored there.
  VoiceProfile mira_ = rendered();
};

TEST_F(AppModelVoiceEditTest, AnUnchangedRenderedPreviewTextOnlySavesTheEdit) {
  struct Case {
    std::string name;
    std::string previewText;
    std::string expectedName;
  };
  // A name is trimmed, and so is a preview text before it is compared with the stored one. A blank
  // name keeps the name the voice has.
  const std::vector<Case> cases = {
      {"  Mira Bell \n", "Hello from Mira, my own voice.", "Mira Bell"},
      {"Mira", "  Hello from Mira, my own voice. \n", "Mira"},
      {" \n ", "Hello from Mira, my own voice.", "Mira"},
  };
  // The edits build on each other through the stored library: the first row leaves "Mira Bell",
  // the second puts "Mira" back, and the third keeps that.
  for (const Case &test : cases) {
    const auto model = makeEditModel();
    const Finished outcome =
        update(*model, mira_, test.name, "  New words of the clip. ", test.previewText);
    ASSERT_FALSE(outcome.error) << outcome.message();
    const VoiceProfile &edited = storedMira(*model);
    EXPECT_EQ(edited.name, test.expectedName);
    EXPECT_EQ(edited.transcript, "New words of the clip.");
    EXPECT_EQ(edited.previewText, "Hello from Mira, my own voice.");
    EXPECT_EQ(edited.previewFilename, mira_.previewFilename);
    EXPECT_EQ(edited.previewFilenamesByLanguage, mira_.previewFilenamesByLanguage);
    EXPECT_EQ(model->phase(), phaseOf(Kind::ready));
    // With the text unchanged and its preview on disk, nothing is rendered, although the name and
    // the transcript were new.
    EXPECT_TRUE(clone_->requests.empty());
    EXPECT_EQ(VoiceLibrary::load()[1], edited);
  }
}

TEST_F(AppModelVoiceEditTest, ANewPreviewTextIsRenderedInItsLanguageAndStoredBesideTheOthers) {
  const auto model = makeEditModel();
  model->setDeliveryAmount(0.8);
  // The second value is out of range on purpose of the check below: it is passed on as 1.5, and
  // the finished render then sets the progress to 1.
  clone_->progress = {0.25, 1.5};
  std::vector<double> progress;
  QObject::connect(model.get(), &AppModel::generationProgressChanged,
                   [&] { progress.push_back(model->generationProgress()); });
  const std::string french = "Bonjour, je vous présente ma voix aujourd'hui.";
  // Something must be playing first, so that the checks after the update show that the render
  // stopped it.
  model->playVoice(mira_);
  ASSERT_TRUE(model->isPlaying());

  const Finished outcome = update(*model, mira_, "Mira", " Words of my clip. ", french);
  EXPECT_FALSE(model->isPlaying());
  EXPECT_FALSE(model->playingVoiceID());

  ASSERT_FALSE(outcome.error) << outcome.message();
  ASSERT_EQ(clone_->requests.size(), 1u);
  const CloneTakeRequest &request = clone_->requests[0];
  EXPECT_EQ(request.text, french);
  EXPECT_EQ(request.referenceURL, voicesFolder() / mira_.audioFilename);
  // The render already uses the transcript from this edit, trimmed, and not the stored "The words
  // of my clip."
  EXPECT_EQ(request.referenceText, "Words of my clip.");
  EXPECT_EQ(request.modelURL, home() / "base-model");
  EXPECT_EQ(request.language, "french");
  EXPECT_EQ(request.deliveryAmount, 0.8);
  EXPECT_EQ(request.takeNumber, 1);

  const std::string previewName = mira_.id.uuidString() + "-preview-french.wav";
  const VoiceProfile &edited = storedMira(*model);
  EXPECT_EQ(edited.previewFilename, previewName);
  EXPECT_EQ(edited.previewLanguage, "french");
  EXPECT_EQ(edited.previewText, french);
  // The new language is added to the map and the English entry stays, while `previewFilename` now
  // names the French file.
  EXPECT_EQ(edited.previewFilenamesByLanguage,
            (std::map<std::string, std::string>{{"english", *mira_.previewFilename},
                                                {"french", previewName}}));
  EXPECT_EQ(readText(voicesFolder() / previewName), "take");
  // The preview is a copy: the engine's own take stays where it was written.
  EXPECT_TRUE(fs::exists(home() / "Generations" / "take.wav"));
  EXPECT_EQ(VoiceLibrary::load()[1], edited);
  EXPECT_EQ(progress, (std::vector{0.25, 1.5, 1.0}));
  EXPECT_EQ(clone_->idleReleases, 1);
  EXPECT_EQ(phases_, (std::vector{phaseOf(Kind::generating), phaseOf(Kind::ready)}));
}

TEST_F(AppModelVoiceEditTest, APreviewTooShortToDetectIsSpokenInTheNativeOrTheSystemLanguage) {
  // "Oui." is too short to detect. German is used as it stands, while "auto", an unknown language
  // and none at all fall through to the system's Japanese.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"german", "german"},
      {"auto", "japanese"},
      {"klingon", "japanese"},
      {std::nullopt, "japanese"}};
  useLocale("ja-JP", {"ja-JP"});
  for (const auto &[native, expected] : cases) {
    VoiceProfile voice = userVoice("Short", native, "Hello from a voice.");
    // Nothing to detect a missing native language from when the voices are read.
    voice.transcript = "";
    storeVoices({voice, mira_});
    const auto model = makeEditModel();
    // The record is shared by the models of all rows, so it is emptied before each update to let
    // the count of one hold.
    clone_->requests.clear();
    ASSERT_FALSE(update(*model, voice, "Short", "", "Oui.").error);
    ASSERT_EQ(clone_->requests.size(), 1u);
    EXPECT_EQ(clone_->requests[0].language, expected) << native.value_or("none");
    EXPECT_EQ(storedMira(*model).previewLanguage, std::nullopt) << "only the voice edited renders";
  }
}

TEST_F(AppModelVoiceEditTest, AVoiceWithAPreviewTextButNoPreviewFileIsRendered) {
  VoiceProfile voice = userVoice("Unheard", "english", "Hello from a quiet voice.");
  storeVoices({voice, mira_});
  const auto model = makeEditModel();
  // The text is the stored one, but the voice has no preview file. An unchanged text therefore
  // skips the render only when there is a preview to keep.
  ASSERT_FALSE(update(*model, voice, "Unheard", "", "Hello from a quiet voice.").error);
  EXPECT_EQ(clone_->requests.size(), 1u);
}

TEST_F(AppModelVoiceEditTest, AnEditRefusedBeforeTheRenderChangesNothing) {
  struct Case {
    std::string label;
    std::string previewText;
    std::string message;
  };
  const std::string missingClip = VoiceLibraryError::missingAudio().message();
  // Each row meets one obstacle; the label also picks the setup in the loop below, so the two must
  // be spelled alike.
  const std::vector<Case> cases = {
      {"empty preview text", " \n ", "Write something to create speech."},
      {"no base model", "A brand new preview text.", "The local voice model is not ready."},
      {"missing clip", "A brand new preview text.", missingClip},
      {"busy", "A brand new preview text.", "Creating speech…"},
  };
  for (const Case &test : cases) {
    // Writes the clip again as well, which undoes the removal made by the row with the missing
    // clip.
    storeVoices({mira_});
    const auto model = makeEditModel();
    if (test.label == "no base model") {
      model->setModelURL(std::nullopt);
    } else if (test.label == "missing clip") {
      fs::remove(voicesFolder() / mira_.audioFilename);
    } else if (test.label == "busy") {
      AppModelProbe::setPhase(*model, phaseOf(Kind::generating));
    }
    const AppModel::Phase before = model->phase();
    const Finished outcome = update(*model, mira_, "Renamed", "New words.", test.previewText);
    EXPECT_EQ(outcome.message(), test.message) << test.label;
    // The name and the transcript were new in each row, yet they are not saved either: an edit is
    // stored whole or not at all.
    EXPECT_EQ(storedMira(*model), mira_) << test.label;
    EXPECT_EQ(VoiceLibrary::load()[1], mira_) << test.label;
    EXPECT_EQ(model->phase(), before) << test.label;
    EXPECT_TRUE(clone_->requests.empty()) << test.label;
  }
}

TEST_F(AppModelVoiceEditTest, EditingABuiltInOrAnUnlistedVoiceDoesNothing) {
  const auto model = makeEditModel();
  const VoiceProfile builtIn = model->voices().front();
  const VoiceProfile unlisted = userVoice("Elsewhere", "english");
  // The first voice is listed but built in, the second has an id the model does not know. Both
  // updates must still answer without an error, since update() waits for the callback.
  for (const VoiceProfile &voice : {builtIn, unlisted}) {
    const Finished outcome = update(*model, voice, "Renamed", "", "A brand new preview text.");
    EXPECT_FALSE(outcome.error);
  }
  EXPECT_EQ(model->voices().front(), builtIn);
  EXPECT_EQ(storedMira(*model), mira_);
  EXPECT_TRUE(clone_->requests.empty());
  EXPECT_TRUE(phases_.empty());
}

TEST_F(AppModelVoiceEditTest, AFailedRenderShowsTheErrorAndKeepsTheVoice) {
  const auto model = makeEditModel();
  // Reported before the engine throws; the progress then stays at 0.4 instead of going back to
  // zero or on to 1.
  clone_->progress = {0.4};
  clone_->failure = CloneEngineError::Kind::qualityThresholdNotMet;

  const Finished outcome = update(*model, mira_, "Renamed", "", "A brand new preview text.");

  const std::string message = CloneEngineError(*clone_->failure).message();
  EXPECT_EQ(outcome.message(), message);
  EXPECT_EQ(model->phase(), AppModel::Phase::failed(message));
  // The engine's idle release is scheduled after a failed render just as after a good one.
  EXPECT_EQ(clone_->idleReleases, 1);
  EXPECT_EQ(model->generationProgress(), 0.4);
  EXPECT_EQ(storedMira(*model), mira_);
  EXPECT_EQ(VoiceLibrary::load()[1], mira_);
}

TEST_F(AppModelVoiceEditTest, EditingTheActiveVoiceActivatesItAgain) {
  const auto model = makeEditModel();
  const fs::path take = home() / "Generations" / "earlier.wav";
  // First with the built-in voice active, then with Mira active, so the same edit is seen with and
  // without a new activation.
  for (const bool active : {false, true}) {
    if (active) {
      ASSERT_TRUE(model->selectVoice(mira_));
    }
    // Gives the model an earlier take. Activating a voice empties the takes, so whether this one
    // is still there shows if the edit activated Mira.
    AppModelProbe::setTakes(*model, {take}, 0);
    // The preview text is passed back unchanged, so there is no render that could affect the takes
    // or the phase.
    ASSERT_FALSE(
        update(*model, storedMira(*model), "Mira", "Fresh words.", *mira_.previewText).error);
    EXPECT_EQ(model->outputURLs().empty(), active);
    EXPECT_EQ(model->transcript() == "Fresh words.", active);
    EXPECT_EQ(model->phase(), phaseOf(Kind::ready));
  }
}

// Deletion.

TEST_F(AppModelVoiceEditTest, DeletingTheActiveVoiceActivatesTheBuiltInVoiceAndRemovesItsFiles) {
  const VoiceProfile other = userVoice("Other", "english");
  storeVoices({mira_, other});
  const auto model = makeEditModel();
  const UUID builtIn = model->voices().front().id;

  // This voice is not the active one, so deleting it leaves the selection and the phase untouched.
  model->deleteVoice(other);
  EXPECT_EQ(model->voices().size(), 2u);
  EXPECT_EQ(model->selectedVoiceID(), builtIn);
  EXPECT_TRUE(phases_.empty());

  ASSERT_TRUE(model->selectVoice(mira_));
  model->playVoice(mira_);
  // Drops the phases of selecting the voice, so that just those of the deletion are compared.
  phases_.clear();
  model->deleteVoice(mira_);
  EXPECT_TRUE(model->isPlaying()) << "what plays goes on playing";

  ASSERT_EQ(model->voices().size(), 1u);
  EXPECT_EQ(model->selectedVoiceID(), builtIn);
  EXPECT_EQ(model->sourceURL(), resources() / "Voices" / "lenoria-master.wav");
  // Deleting the active voice passes through idle, with no voice selected, before the built-in
  // voice makes the model ready again.
  EXPECT_EQ(phases_, (std::vector{phaseOf(Kind::idle), phaseOf(Kind::ready)}));
  EXPECT_EQ(VoiceLibrary::load().size(), 1u);
  EXPECT_FALSE(fs::exists(voicesFolder() / mira_.audioFilename));
  EXPECT_FALSE(fs::exists(voicesFolder() / *mira_.previewFilename));
  EXPECT_FALSE(fs::exists(voicesFolder() / other.audioFilename));
}

TEST_F(AppModelVoiceEditTest, DeletionIsRefusedForTheBuiltInVoiceAndWhileBusy) {
  const auto model = makeEditModel();
  // Three refusals in a row, each for its own reason: a built-in voice, a working phase, and a
  // generation id that is set while the phase says ready.
  model->deleteVoice(model->voices().front());
  AppModelProbe::setPhase(*model, phaseOf(Kind::generating));
  model->deleteVoice(mira_);
  AppModelProbe::setPhase(*model, phaseOf(Kind::ready));
  AppModelProbe::setGenerationID(*model, UUID::random());
  model->deleteVoice(mira_);

  // Compared once at the end: had one of the three calls gone through, a voice would be missing
  // here or in the stored list.
  EXPECT_EQ(model->voices().size(), 2u);
  EXPECT_EQ(VoiceLibrary::load().size(), 2u);
  EXPECT_TRUE(fs::exists(voicesFolder() / mira_.audioFilename));
}

TEST_F(AppModelVoiceEditTest, DeletionFailuresShowInThePhase) {
  // A preview name that is a folder with something in it cannot be removed.
  VoiceProfile stuck = userVoice("Stuck", "english", "Hello.", "stuck-preview.wav");
  // A folder with something in it cannot be removed as a single file, whatever rights the tests
  // run with.
  writeText(voicesFolder() / "stuck-preview.wav" / "inside", "x");
  storeVoices({stuck, mira_});
  const auto model = makeEditModel();

  model->deleteVoice(stuck);
  EXPECT_EQ(model->phase().kind, Kind::failed);
  // The voice stays in the list and in the index when its files cannot all be removed.
  EXPECT_EQ(model->voices().size(), 2u);
  EXPECT_EQ(VoiceLibrary::load().size(), 2u);
}

// Model folders.

// Chooses `folder` as the base model folder and waits for the verdict.
void chooseModelFolder(AppModel &model, const QString &folder) {
  bool checked = false;
  // Connected before the choice is made, so a verdict that comes at once is not missed.
  const auto connection =
      QObject::connect(&model, &AppModel::modelFolderChecked, [&] { checked = true; });
  model.useModelFolder(folder);
  runUntil(checked);
  // The handler refers to `checked`, which ends with this call; a later verdict would otherwise
  // write to a variable that is gone.
  QObject::disconnect(connection);
}

TEST_F(AppModelVoiceTest, TheChosenBaseModelFolderIsUsedWhenItIsComplete) {
  const auto model = makeVoiceModel();
  const fs::path incomplete = home() / "incomplete";
  const fs::path complete = home() / "complete model";
  makeModelFolder(incomplete, "base");
  // One file short of complete, in the subfolder, so checking the top level alone would not
  // notice.
  fs::remove(incomplete / "speech_tokenizer" / "model.safetensors");
  makeModelFolder(complete, "base");
  const std::string message = "This folder is not a complete Qwen3-TTS Base model.";

  chooseModelFolder(*model, QString::fromStdString(incomplete.string()));
  EXPECT_EQ(model->phase(), AppModel::Phase::failed(message));
  EXPECT_EQ(model->modelFolderRefusal().toStdString(), message);
  EXPECT_FALSE(model->modelURL());

  // Chosen as a file URL, where the folder before was a plain path: both forms are accepted.
  chooseModelFolder(*model,
                    QUrl::fromLocalFile(QString::fromStdString(complete.string())).toString());
  EXPECT_EQ(model->modelURL(), complete);
  EXPECT_EQ(model->modelFolderRefusal(), "");
  // The accepted folder clears the refusal but not the phase, which still shows the earlier
  // failure.
  EXPECT_EQ(model->phase(), AppModel::Phase::failed(message));

  // An empty choice changes nothing. It is called directly, since chooseModelFolder() would wait
  // for a verdict.
  model->useModelFolder("");
  EXPECT_EQ(model->modelURL(), complete);
  AppModelProbe::setPhase(*model, phaseOf(Kind::generating));
  EXPECT_FALSE(model->mayChooseModelFolder());
  // While speech is generated the choice is ignored: even an incomplete folder does not turn the
  // phase to failed.
  model->useModelFolder(QString::fromStdString(incomplete.string()));
  EXPECT_EQ(model->phase(), phaseOf(Kind::generating));
  EXPECT_FALSE(defaults_->string("voiceDesignModelPath"));
}

// Choosing a folder is the only road to a model where none is delivered: the choice outlives the
// launch, and a folder that will not load is refused when chosen, not at Create speech.
TEST_F(AppModelVoiceTest, TheChosenBaseModelFolderIsVerifiedAndKeptAcrossLaunches) {
  const fs::path folder = home() / "my model";
  makeModelFolder(folder, "base");
  const std::string unlocked = QwenModelPreparationError::unlockedBuild().message();
  // Stands for one launch: builds a model, notes what it uses, what it refuses and which path is
  // stored after the start, and then lets the model go.
  const auto started = [&] {
    const auto model = makeVoiceModel();
    return std::make_tuple(model->modelURL(), model->modelFolderRefusal().toStdString(),
                           defaults_->string("modelPath"));
  };
  using Start = std::tuple<std::optional<fs::path>, std::string, std::optional<std::string>>;

  *refusesModelFolders_ = true;
  {
    const auto model = makeVoiceModel();
    // The folder is complete, so the refusal comes from the verification and not from the check
    // for missing files.
    chooseModelFolder(*model, QString::fromStdString(folder.string()));
    // A folder refused when chosen is neither used nor stored, so the next launch would not come
    // across it.
    EXPECT_EQ(std::make_tuple(model->modelURL(), model->modelFolderRefusal().toStdString(),
                              model->phase(), defaults_->string("modelPath")),
              std::make_tuple(std::optional<fs::path>(), unlocked,
                              AppModel::Phase::failed(unlocked), std::optional<std::string>()));
  }

  *refusesModelFolders_ = false;
  {
    const auto model = makeVoiceModel();
    chooseModelFolder(*model, QString::fromStdString(folder.string()));
  }
  EXPECT_EQ(started(), Start(folder, "", folder.string()));

  // Refused at start, the folder is not used but stays stored for a start that trusts it.
  *refusesModelFolders_ = true;
  EXPECT_EQ(started(), Start(std::nullopt,
                             "Talvoro found a voice model folder but did not use it. " + unlocked,
                             folder.string()));

  // No longer a model folder: forgotten.
  *refusesModelFolders_ = false;
  // Without its config.json the folder fails the check that comes before the verification, which
  // would let it through here.
  fs::remove(folder / "config.json");
  EXPECT_EQ(started(), Start(std::nullopt, "", std::nullopt));
}

// What the window says of a folder the build cannot verify: one found at start is named as found
// before the reason, a chosen one is the reason's "this folder"; the text names the variable that
// lets a trusted folder through and advises neither reinstalling nor downloading.
TEST_F(AppModelVoiceTest, ARefusedModelFolderIsToldAsFoundOrAsChosen) {
  useStoredInterfaceLanguage(TALVORO_SOURCE_RESOURCES);
  const fs::path folder = home() / "my model";
  makeModelFolder(folder, "base");
  // Stored directly, so each model finds the folder at its start and refuses it. In the row where
  // it is also chosen, the shorter text has to replace that first one.
  defaults_->setString("modelPath", folder.string());
  *refusesModelFolders_ = true;
  struct Case {
    const char *language;
    bool chosen;
    const char *text;
  };
  const Case cases[] = {
      {"en", false,
       "Talvoro found a voice model folder but did not use it. This build of Talvoro has no model "
       "integrity lock, so it cannot verify this folder. To use a folder you trust, start Talvoro "
       "with TALVORO_ALLOW_UNVERIFIED_MODEL=1."},
      {"en", true,
       "This build of Talvoro has no model integrity lock, so it cannot verify this folder. To use "
       "a folder you trust, start Talvoro with TALVORO_ALLOW_UNVERIFIED_MODEL=1."},
      {"fr", false,
       "Talvoro a trouvé un dossier de modèle vocal mais ne l’a pas utilisé. Cette version de "
       "Talvoro n’a pas de verrou d’intégrité du modèle et ne peut donc pas vérifier ce dossier. "
       "Pour utiliser un dossier auquel vous faites confiance, lancez Talvoro avec "
       "TALVORO_ALLOW_UNVERIFIED_MODEL=1."},
      {"es", false,
       "Talvoro encontró una carpeta de modelo de voz, pero no la usó. Esta versión de Talvoro no "
       "tiene un bloqueo de integridad del modelo, así que no puede verificar esta carpeta. Para "
       "usar una carpeta de confianza, inicia Talvoro con TALVORO_ALLOW_UNVERIFIED_MODEL=1."},
      {"ja", false,
       "Talvoro は音声モデルのフォルダを見つけましたが、使用しませんでした。"
       "この Talvoro のビルドにはモデルの整合性ロックがないため、"
       "このフォルダを検証できません。"
       "信頼できるフォルダを使うには、TALVORO_ALLOW_UNVERIFIED_MODEL=1 を付けて "
       "Talvoro を起動してください。"},
  };
  for (const Case &told : cases) {
    // Set before the model is built, because the refusal at the start is already worded in this
    // language.
    defaults_->setString("appLanguage", told.language);
    const auto model = makeVoiceModel();
    if (told.chosen) {
      chooseModelFolder(*model, QString::fromStdString(folder.string()));
    }
    EXPECT_EQ(model->modelFolderRefusal().toStdString(), told.text) << told.language;
  }
}

// A language picked in Settings takes effect when it is stored; every text the model shows is
// then told again in it, a failure already shown included.
TEST_F(AppModelVoiceTest, EveryShownTextFollowsANewInterfaceLanguageAtOnce) {
  useStoredInterfaceLanguage(TALVORO_SOURCE_RESOURCES);
  const auto model = makeVoiceModel();
  const fs::path incomplete = home() / "incomplete";
  makeModelFolder(incomplete, "base");
  // Gives the model a failure to show before the language changes, which the test then expects in
  // French.
  fs::remove(incomplete / "config.json");
  chooseModelFolder(*model, QString::fromStdString(incomplete.string()));
  // Connected after the refusal, so the list holds just what the change of language announces.
  std::vector<std::string> announced;
  for (const auto &[signal, name] :
       {std::pair(&AppModel::statusLabelChanged, "statusLabel"),
        std::pair(&AppModel::localAPIStatusLabelChanged, "localAPIStatusLabel"),
        std::pair(&AppModel::modelFolderRefusalChanged, "modelFolderRefusal"),
        std::pair(&AppModel::interfaceLanguageChanged, "interfaceLanguage")}) {
    QObject::connect(model.get(), signal, [&announced, name] { announced.push_back(name); });
  }

  // Setting the language is not enough by itself; storing the settings is what makes it take
  // effect.
  model->setAppLanguage("fr");
  model->persistSettings();

  const std::string refusal = "Ce dossier ne contient pas de modèle Qwen3-TTS Base complet.";
  // The order of the signals is compared too: the three texts are announced before the change of
  // the interface language itself.
  EXPECT_EQ(std::make_tuple(model->statusLabel().toStdString(), model->phaseMessage().toStdString(),
                            model->modelFolderRefusal().toStdString(),
                            model->localAPIStatusLabel().toStdString(), announced),
            std::make_tuple(refusal, refusal, refusal, std::string("Désactivée"),
                            std::vector<std::string>{"localAPIStatusLabel", "statusLabel",
                                                     "modelFolderRefusal", "interfaceLanguage"}));
}

TEST_F(AppModelVoiceTest, TheVoiceDesignModelFolderMustDeclareItsType) {
  const auto model = makeVoiceModel();
  const fs::path base = home() / "base";
  const fs::path designer = home() / "designer";
  // Both folders hold the same files, so the declared type is the one thing that can make the
  // model refuse the first.
  makeModelFolder(base, "base");
  makeModelFolder(designer, "voice_design");
  EXPECT_TRUE(model->mayChooseModelFolder());

  // The verdict is in the phase as soon as the call returns, so there is no signal to wait for,
  // unlike with the base model folder.
  model->useVoiceDesignModelFolder(QString::fromStdString(base.string()));
  EXPECT_EQ(model->phase(),
            AppModel::Phase::failed("This folder is not a complete Qwen3-TTS VoiceDesign model."));
  EXPECT_FALSE(model->voiceDesignModelURL());

  model->useVoiceDesignModelFolder(QString::fromStdString(designer.string()));
  EXPECT_EQ(model->voiceDesignModelURL(), designer);
  EXPECT_EQ(defaults_->string("voiceDesignModelPath"), designer.string());
}

// The interface's forms.

TEST_F(AppModelVoiceTest, TheInterfacesFormsAnswerThroughOperationFinished) {
  const auto model = makeVoiceModel();
  std::vector<QVariantList> finished;
  QObject::connect(model.get(), &AppModel::operationFinished,
                   [&](int request, bool succeeded, QString message, QString result) {
                     finished.push_back({request, succeeded, message, result});
                   });
  // Waits for a number of answers in total, not for a new one, so the counts below go up by one
  // per operation. Like runUntil(), it hangs if an answer does not come.
  const auto waitFor = [&](std::size_t count) {
    while (finished.size() < count) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  };

  // No design folder is set, so this is refused at once. The returned number has to reach the
  // caller before the answer that carries it, hence the check that nothing has arrived yet.
  const int refused = model->createDesignedVoice("Name", "A voice.", "Hello there", "auto");
  EXPECT_TRUE(finished.empty()) << "the answer arrives after the call returns";
  waitFor(1);
  EXPECT_EQ(finished[0],
            (QVariantList{refused, false, "Choose a complete Qwen3-TTS VoiceDesign model folder.",
                          QString()}));

  const int transcribed = model->transcribeVoiceSample(
      QUrl::fromLocalFile(QString::fromStdString(sample().string())).toString(), true, "french");
  EXPECT_NE(transcribed, refused);
  waitFor(2);
  EXPECT_EQ(finished[1], (QVariantList{transcribed, true, QString(),
                                       QString::fromStdString(intake_->transcript)}));
  // The sample was passed as a URL, so this shows that it was turned into a path before the intake
  // saw it.
  EXPECT_EQ(intake_->analysed, std::vector{sample()});
  EXPECT_EQ(intake_->locales[0][0], SpeechLanguage(SpeechLanguage::french).recognitionLocale());

  const int created =
      model->createVoice("Ada", QString::fromStdString(sample().string()), "", false, "german");
  waitFor(3);
  EXPECT_EQ(finished[2], (QVariantList{created, true, QString(), QString()}));
  // A copy, because the voice is deleted below and its entry in the list goes with it.
  const VoiceProfile ada = *model->selectedVoice();
  EXPECT_EQ(ada.nativeLanguage, "german");

  // An id that no voice has counts as a success with nothing done, as in the callback form.
  const int unlisted = model->updateVoice(QString::fromStdString(UUID::random().uuidString()),
                                          "Renamed", "", "Some preview text.");
  waitFor(4);
  EXPECT_EQ(finished[3], (QVariantList{unlisted, true, QString(), QString()}));

  // The form that takes an id as text; the list is down to the built-in voice when the call
  // returns.
  model->deleteVoice(QString::fromStdString(ada.id.uuidString()));
  EXPECT_EQ(model->voices().size(), 1u);
}

} // namespace
