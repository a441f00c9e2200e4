// The engines on small random checkpoints in the real folder format: whatever such a model
// says, each call ends with a file or with the engine's own refusal.

#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/CloneEngineError.h"
#include "Talvoro/QwenCloneEngine.h"
#include "Talvoro/QwenSpeechModel.h"
#include "Talvoro/VoiceDesignEngine.h"
#include "Talvoro/VoiceDesignEngineError.h"
#include "tests/TalvoroCore/SyntheticSignals.h"
#include "tests/TalvoroCore/TemporaryHome.h"
#include "tools/TestModels/TestCodec.h"
#include "tools/TestModels/TestModelFolder.h"
#include "tools/TestModels/TestSpeakerEncoder.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace testmodels = talvoro::testmodels;

namespace {

class EngineCheckpointTest : public TemporaryHomeTest {
protected:
  fs::path writeModel(const testmodels::TestModelOptions &options) {
    // The model type names the folder and the codec goes into the same one, so an engine finds a
    // whole model under a single path.
    const fs::path folder = home() / options.ttsModelType;
    testmodels::writeTestModelFolder(folder, options);
    testmodels::writeTestCodec(folder, testmodels::smallCodecConfig(), 5);
    return folder;
  }

  // Passed to the engines as their folder check: it hands back the folder it gets and ignores the
  // profile, so a generated model is taken as it is.
  static fs::path unchanged(const fs::path &folder, QwenModelIntegrityProfile) { return folder; }
};

TEST_F(EngineCheckpointTest, CloningGivesATakeOrARefusal) {
  testmodels::TestModelOptions options;
  options.weights = testmodels::TestWeightFormat::affine8;
  options.speakerEncoder = testmodels::smallSpeakerEncoderConfig();
  const fs::path folder = writeModel(options);
  const fs::path reference = home() / "reference.wav";
  const std::vector<float> clip = signals::tone(signals::secondsToSamples(2), 0.5f);
  qwen3tts::saveAudioArray(nd::array(clip, {static_cast<std::int64_t>(clip.size())}), 24000,
                           reference);

  // Asked of the model itself, as the answer decides which refusal counts as correct below.
  const bool clones = loadQwenSpeechModel(folder)->supportsVoiceCloning();
  QwenCloneEngine engine(unchanged, loadQwenSpeechModel);
  CloneTakeRequest request;
  request.text = "Hello there.";
  request.referenceURL = reference;
  request.modelURL = folder;
  request.language = "english";
  // Random weights leave the outcome open, so both a take and a refusal pass. Another exception
  // type is not caught here and fails the test.
  try {
    const fs::path take = engine.generate(request);
    EXPECT_TRUE(clones);
    EXPECT_EQ(qwen3tts::loadAudioArray(take).first, 24000);
  } catch (const CloneEngineError &error) {
    // A model that can clone may refuse only for quality; one that cannot must be refused as
    // incompatible and never reach the take above.
    EXPECT_EQ(error.kind(), clones ? CloneEngineError::Kind::qualityThresholdNotMet
                                   : CloneEngineError::Kind::incompatibleModel);
  }
}

TEST_F(EngineCheckpointTest, DesignGivesASampleOrUnusableResult) {
  testmodels::TestModelOptions options;
  options.weights = testmodels::TestWeightFormat::bfloat16;
  options.ttsModelType = "voice_design";
  const fs::path folder = writeModel(options);

  VoiceDesignEngine engine(unchanged, loadQwenSpeechModel);
  // Either end passes, but the only refusal accepted is unusableResult.
  try {
    const fs::path sample =
        engine.generate("Hello there.", SpeechLanguage::english, "A calm voice.", folder);
    EXPECT_EQ(qwen3tts::loadAudioArray(sample).first, 24000);
  } catch (const VoiceDesignEngineError &error) {
    EXPECT_EQ(error.kind(), VoiceDesignEngineError::Kind::unusableResult);
  }
  // Runs after a sample and after a caught refusal alike, so release() must work in both states.
  engine.release();
}

} // namespace
