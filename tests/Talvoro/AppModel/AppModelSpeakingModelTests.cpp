// The application model with the real cloning engine and the speaking test model: the Studio's
// takes and a voice's preview come from the model itself.

#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/Engines/QwenCloneEngine.h"
#include "Talvoro/Engines/QwenSpeechModel.h"
#include "tests/Talvoro/AppModel/AppModelTestSupport.h"
#include "tools/TestModels/SpeakingTestModel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cmath>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Keeps only the play state, so a finished take can be opened for playback without an audio
// device. The position stays at 0, the length is a fixed second and the observers are dropped, so
// this player reports neither a failure nor a new duration.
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
  double duration() const override { return 1; }
  void observe(std::function<void()>, std::function<void()>) override {}

private:
  fs::path url_;
  bool playing_ = false;
};

// Runs the event loop until `condition` holds; false when it never does (a hang, not a timing).
template <typename Condition> bool eventually(Condition condition) {
  // The limit is in minutes because a real model computes the audio here. The steady clock keeps a
  // change of the system time from cutting the wait short.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // Calls and signals queued to this thread are delivered only while it handles events, so
    // sleeping alone could leave the condition false until the deadline.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Two seconds of a steady 200 Hz tone.
void writeClip(const fs::path &file) {
  std::vector<float> clip(48'000);
  for (std::size_t i = 0; i < clip.size(); ++i) {
    // At 24,000 samples a second one period takes 120 samples, so the clip holds 400 whole
    // periods, at half of full scale.
    clip[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 200 * static_cast<double>(i) / 24000));
  }
  fs::create_directories(file.parent_path());
  qwen3tts::saveAudioArray(nd::array(clip, {static_cast<std::int64_t>(clip.size())}), 24000, file);
}

// Checks the format and a minimum length of 12,000 samples, half a second; what is said in the
// file is not examined.
void expectSpeech(const fs::path &file) {
  const auto [rate, samples] = qwen3tts::loadAudioArray(file);
  EXPECT_EQ(rate, 24000) << file;
  EXPECT_GT(samples.size(), 24000 / 2) << file; // "Hello there." lasts about a second
}

class AppModelSpeakingModelTest : public AppModelTest {
protected:
  void SetUp() override {
    AppModelTest::SetUp();
    // The real engine has to decode the voice's clip, so it must be actual audio and not
    // placeholder text.
    writeClip(resources() / "Voices" / "lenoria-master.wav");
    talvoro::testmodels::writeSpeakingTestModel(modelFolder());
  }

  fs::path modelFolder() const { return home() / "model"; }

  std::unique_ptr<AppModel> makeSpeakingModel() {
    AppModel::Services services;
    services.defaults = defaults_;
    services.credentials = std::make_unique<FakeCredentialStore>(credentials_);
    // The first callable hands the folder back unchanged, whatever integrity profile is asked for,
    // so the small test model is loaded straight from where SetUp wrote it.
    services.engine = std::make_unique<QwenCloneEngine>(
        [](const fs::path &folder, QwenModelIntegrityProfile) { return folder; },
        loadQwenSpeechModel);
    services.voiceDesignEngine = std::make_unique<IdleDesignEngine>();
    services.openAudioPlayer = [](const fs::path &file) {
      return std::make_unique<SilentPlayer>(file);
    };
    auto model = std::make_unique<AppModel>(std::move(services));
    model->setModelURL(modelFolder());
    return model;
  }
};

TEST_F(AppModelSpeakingModelTest, AStudioRunOfThreeTakesGivesThreeTakeFilesAndRows) {
  const auto model = makeSpeakingModel();
  model->setTakeCount(3);
  model->setLanguage(QStringLiteral("english"));
  model->setTargetText(QStringLiteral("Hello there."));

  model->generate();
  // generate() returns before the takes exist; the results below may be read only once the lock is
  // gone.
  ASSERT_TRUE(eventually([&] { return !model->isGenerationLocked(); }));

  EXPECT_EQ(model->phase(), phaseOf(AppModel::Phase::Kind::complete)) << model->phase().message;
  EXPECT_EQ(model->outputNames(), (QStringList{"Take 1", "Take 2", "Take 3"}));
  ASSERT_EQ(model->outputURLs().size(), 3u);
  EXPECT_EQ(namesIn(applicationFolder() / "Generations").size(), 3u);
  for (const fs::path &take : model->outputURLs()) {
    EXPECT_EQ(take.parent_path(), applicationFolder() / "Generations");
    expectSpeech(take);
  }
  ASSERT_EQ(model->projects().size(), 1u);
  EXPECT_EQ(model->projects().front().takes.size(), 3u);
}

TEST_F(AppModelSpeakingModelTest, ANewPreviewTextRendersTheVoicesPreview) {
  const VoiceProfile voice = storeCustomVoice("Mira", "english", "This is my own voice.");
  // The clip's name is known only after the voice is stored, and the audio must be in place before
  // the update makes the engine read it.
  writeClip(voicesFolder() / voice.audioFilename);
  const auto model = makeSpeakingModel();

  // The callback writes to these two locals by reference, so the test must not go on before it has
  // run.
  bool finished = false;
  std::exception_ptr failure;
  model->updateVoice(voice, "Mira", "This is my own voice.", "Hello there.",
                     [&](std::exception_ptr error) {
                       failure = error;
                       finished = true;
                     });
  ASSERT_TRUE(eventually([&] { return finished; }));

  ASSERT_FALSE(failure) << model->phase().message;
  // The local `voice` is still the profile from before the edit; the new preview's name is found
  // only in the model's own list, under the same id.
  const VoiceProfile *edited = nullptr;
  for (const VoiceProfile &candidate : model->voices()) {
    if (candidate.id == voice.id) {
      edited = &candidate;
    }
  }
  ASSERT_NE(edited, nullptr);
  ASSERT_TRUE(edited->previewFilename);
  expectSpeech(voicesFolder() / *edited->previewFilename);
}

} // namespace
