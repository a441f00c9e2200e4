// The engines on small random checkpoints in the real folder format: whatever such a model
// says, each call ends with a file or with a clean refusal.

#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/Engines/CloneEngineError.h"
#include "Talvoro/Engines/QwenCloneEngine.h"
#include "Talvoro/Engines/QwenSpeechModel.h"
#include "Talvoro/Engines/VoiceDesignEngine.h"
#include "Talvoro/Engines/VoiceDesignEngineError.h"
#include "tests/TalvoroCore/SyntheticSignals.h"
#include "tests/TalvoroCore/TemporaryHome.h"
#include "tools/TestModels/TestCodec.h"
#include "tools/TestModels/TestModelFolder.h"
#include "tools/TestModels/TestSpeakerEncoder.h"

#include <gtest/gtest.h>

#include <string>

namespace fs = std::filesystem;
namespace testmodels = talvoro::testmodels;

namespace {

class EngineCheckpointTest : public TemporaryHomeTest {
protected:
  fs::path writeModel(const testmodels::TestModelOptions &options) {
    const fs::path folder = home() / options.ttsModelType;
    testmodels::writeTestModelFolder(folder, options);
    if (!options.codec) {
      testmodels::writeTestCodec(folder, testmodels::smallCodecConfig(), 5);
    }
    return folder;
  }

  static fs::path unchanged(const fs::path &folder, QwenModelIntegrityProfile) { return folder; }
};

TEST_F(EngineCheckpointTest, CloningGivesATakeOrARefusal) {
  testmodels::TestModelOptions options;
  options.weights = testmodels::TestWeightFormat::affine8;
  options.ttsModelType = "base";
  options.speakerEncoder = testmodels::smallSpeakerEncoderConfig();
  options.speakerEncoder->encDim = options.talker.hiddenSize;
  options.codec = testmodels::smallCodecConfig();
  options.codec->encoderConfig = testmodels::smallCodecEncoderConfig();
  const fs::path folder = writeModel(options);
  const fs::path reference = home() / "reference.wav";
  const std::vector<float> clip = signals::tone(signals::secondsToSamples(2), 0.5f);
  qwen3tts::saveAudioArray(nd::array(clip, {static_cast<std::int64_t>(clip.size())}), 24000,
                           reference);

  ASSERT_TRUE(loadQwenSpeechModel(folder)->supportsVoiceCloning());
  QwenCloneEngine engine(unchanged, loadQwenSpeechModel);
  CloneTakeRequest request;
  request.text = "Hello there.";
  request.referenceURL = reference;
  request.modelURL = folder;
  request.language = "english";
  try {
    const fs::path take = engine.generate(request);
    EXPECT_EQ(qwen3tts::loadAudioArray(take).first, 24000);
  } catch (const CloneEngineError &error) {
    EXPECT_EQ(error.kind(), CloneEngineError::Kind::qualityThresholdNotMet);
  } catch (const qwen3tts::AudioGenerationError &error) {
    // A random model may stop after a few frames, or before the first: an attempt too short for
    // a speaker embedding, or with no frame at all, ends the call with the model's own error.
    EXPECT_TRUE(error.kind() == qwen3tts::AudioGenerationError::Kind::invalidInput ||
                std::string(error.what()) == "Generation failed: No tokens generated")
        << error.what();
  }
}

TEST_F(EngineCheckpointTest, DesignGivesASampleOrUnusableResult) {
  testmodels::TestModelOptions options;
  options.weights = testmodels::TestWeightFormat::bfloat16;
  options.ttsModelType = "voice_design";
  const fs::path folder = writeModel(options);

  VoiceDesignEngine engine(unchanged, loadQwenSpeechModel);
  try {
    const fs::path sample =
        engine.generate("Hello there.", SpeechLanguage::english, "A calm voice.", folder);
    EXPECT_EQ(qwen3tts::loadAudioArray(sample).first, 24000);
  } catch (const VoiceDesignEngineError &error) {
    EXPECT_EQ(error.kind(), VoiceDesignEngineError::Kind::unusableResult);
  }
  engine.release();
}

} // namespace
