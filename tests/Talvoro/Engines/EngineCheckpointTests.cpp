// The engines with real models loaded from small checkpoints in the real folder format: the
// speaking test model, whose takes pass every check of the cloning engine.

#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/Engines/CloneEngineError.h"
#include "Talvoro/Engines/QwenCloneEngine.h"
#include "Talvoro/Engines/QwenSpeechModel.h"
#include "Talvoro/Engines/VoiceDesignEngine.h"
#include "tests/TalvoroCore/SyntheticSignals.h"
#include "tests/TalvoroCore/TemporaryHome.h"
#include "tools/TestModels/SpeakingTestModel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace testmodels = talvoro::testmodels;

namespace {

class EngineCheckpointTest : public TemporaryHomeTest {
protected:
  static fs::path unchanged(const fs::path &folder, QwenModelIntegrityProfile) { return folder; }

  // Two seconds of a steady tone: 25 frames of the codec.
  fs::path writeReference() {
    const fs::path reference = home() / "reference.wav";
    const std::vector<float> clip = signals::tone(signals::secondsToSamples(2), 0.5f);
    qwen3tts::saveAudioArray(nd::array(clip, {static_cast<std::int64_t>(clip.size())}), 24000,
                             reference);
    return reference;
  }

  // "Hello there." in the voice of a fresh reference, with the speaking model in `folder`.
  CloneTakeRequest helloThere(const fs::path &folder, const std::string &transcript,
                              int takeNumber = 1) {
    CloneTakeRequest request;
    request.text = "Hello there.";
    request.referenceURL = writeReference();
    request.referenceText = transcript;
    request.modelURL = folder;
    request.language = "english";
    request.takeNumber = takeNumber;
    return request;
  }
};

TEST_F(EngineCheckpointTest, TheSpeakingModelsFirstAttemptBecomesTheTakeInEitherMode) {
  const fs::path folder = home() / "speaking";
  testmodels::writeSpeakingTestModel(folder);
  ASSERT_TRUE(loadQwenSpeechModel(folder)->supportsVoiceCloning());
  QwenCloneEngine engine(unchanged, loadQwenSpeechModel);
  setVariable("TALVORO_LOG_CLONE_CANDIDATES", "1");
  // Without a transcript the speaker's embedding conditions; with one that fits the clip (five
  // words for its two seconds), the clip's codes and its words do.
  for (const std::string transcript : {"", "This is my own voice."}) {
    testing::internal::CaptureStdout();
    const fs::path take = engine.generate(helloThere(folder, transcript));
    const std::string candidates = testing::internal::GetCapturedStdout();

    EXPECT_NE(candidates.find("CLONE_CANDIDATE take=1 attempt=1 assessment=strict"),
              std::string::npos)
        << transcript << ": " << candidates;
    EXPECT_EQ(candidates.find("attempt=2"), std::string::npos) << transcript;
    const auto [rate, samples] = qwen3tts::loadAudioArray(take);
    EXPECT_EQ(rate, 24000);
    EXPECT_EQ(samples.ndim(), 1);
  }
}

std::string fileBytes(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(EngineCheckpointTest, ATakeOfABatchedRunIsTheFileOfTheTakeRenderedAlone) {
  const fs::path folder = home() / "speaking";
  testmodels::writeSpeakingTestModel(folder);
  QwenCloneEngine engine(unchanged, loadQwenSpeechModel);
  for (const std::string transcript : {"", "This is my own voice."}) {
    std::vector<CloneTakeRequest> requests;
    for (int t = 1; t <= 3; ++t) {
      requests.push_back(helloThere(folder, transcript, t));
    }
    std::vector<std::string> alone;
    for (const CloneTakeRequest &request : requests) {
      alone.push_back(fileBytes(engine.generate(request)));
    }
    std::vector<std::string> together;
    engine.generateTakes(requests, [&](std::size_t index, const CloneTakeOutcome &outcome) {
      EXPECT_EQ(index, together.size());
      EXPECT_FALSE(outcome.error) << transcript;
      together.push_back(fileBytes(outcome.file));
    });
    EXPECT_EQ(together, alone) << transcript;
    EXPECT_GT(alone.front().size(), 44u) << transcript;
  }
}

TEST_F(EngineCheckpointTest, ASpeakingModelsTakeTooShortForItsScriptIsRefused) {
  // A lower-case word counts for no word, so the model speaks a quarter of a second: below the
  // shortest take for both attempts.
  const fs::path folder = home() / "speaking";
  testmodels::writeSpeakingTestModel(folder);
  QwenCloneEngine engine(unchanged, loadQwenSpeechModel);
  CloneTakeRequest request;
  request.text = "hi";
  request.referenceURL = writeReference();
  request.modelURL = folder;
  request.language = "english";
  try {
    engine.generate(request);
    ADD_FAILURE() << "a take was written";
  } catch (const CloneEngineError &error) {
    EXPECT_EQ(error.kind(), CloneEngineError::Kind::qualityThresholdNotMet);
  }
  EXPECT_FALSE(fs::exists(applicationFolder() / "Generations"));
}

TEST_F(EngineCheckpointTest, TheSpeakingDesignModelGivesASample) {
  // A little over four seconds with the description: within the designer's four to fourteen.
  const fs::path folder = home() / "design";
  testmodels::writeSpeakingTestModel(folder, "voice_design");
  VoiceDesignEngine engine(unchanged, loadQwenSpeechModel);
  const fs::path sample = engine.generate("Hello there, this is how my new voice sounds.",
                                          SpeechLanguage::english, "A calm voice.", folder);
  const auto [rate, samples] = qwen3tts::loadAudioArray(sample);
  EXPECT_EQ(rate, 24000);
  EXPECT_GE(samples.size(), 4 * 24000);
  engine.release();
}

} // namespace
