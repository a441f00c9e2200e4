/*
 * Runs the voice design engine against a scripted model and checks which take it keeps, what it
 * asks of the model and how it fails. A design normally uses up two scripted takes, scores each by
 * duration and audio quality, and writes the one with the lower penalty to a WAV file. Tests
 * therefore queue their takes before calling `design()`. The fixture records the integrity
 * profiles and the loads, which shows how far a design got. The last test checks the penalty
 * alone, without an engine.
 */
#include "Talvoro/Engines/VoiceDesignEngine.h"

#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/Engines/VoiceDesignEngineError.h"
#include "TalvoroCore/Foundation/UUID.h"
#include "tests/Talvoro/Engines/ScriptedSpeechModel.h"
#include "tests/TalvoroCore/SyntheticSignals.h"
#include "tests/TalvoroCore/TemporaryHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace fs = std::filesystem;
using Kind = VoiceDesignEngineError::Kind;

namespace {

// Takes made here differ only in length, which lets a test steer the penalty through the duration.
std::vector<float> voice(double seconds) {
  return signals::tone(signals::secondsToSamples(seconds), 0.5f);
}

class VoiceDesignEngineTest : public TemporaryHomeTest {
protected:
  void SetUp() override {
    TemporaryHomeTest::SetUp();
    loader_.models[folder_] = model_;
  }

  // Built on first use and then kept, so several designs in one test share an engine and the model
  // it has loaded.
  VoiceDesignEngine &engine() {
    if (!engine_) {
      engine_ = std::make_unique<VoiceDesignEngine>(
          [this](const fs::path &folder, QwenModelIntegrityProfile profile) {
            // Stands in for the integrity check: it notes the requested profile and hands the
            // folder back unchanged.
            profiles_.push_back(profile);
            return folder;
          },
          loader_.loader());
    }
    return *engine_;
  }

  // The default instruction has a space before it and a newline after it, so that the calls reveal
  // whether it was trimmed.
  fs::path design(SpeechLanguage language = SpeechLanguage::english,
                  const std::string &instruction = " A calm low voice.\n") {
    return engine().generate("Sample sentence.", language, instruction, folder_);
  }

  // An exception of another type passes through and fails the test by itself. The value returned
  // when nothing is thrown is arbitrary, as the failure is already recorded.
  Kind failureOf(const std::function<void()> &call) {
    try {
      call();
    } catch (const VoiceDesignEngineError &error) {
      return error.kind();
    }
    ADD_FAILURE() << "no VoiceDesignEngineError";
    return Kind::incompatibleModel;
  }

  static double secondsIn(const fs::path &file) {
    const auto [rate, samples] = qwen3tts::loadAudioArray(file);
    return static_cast<double>(samples.size()) / rate;
  }

  const fs::path folder_ = "/models/voice-design";
  std::shared_ptr<ScriptedSpeechModel> model_ =
      std::make_shared<ScriptedSpeechModel>("voice_design", false);
  ScriptedModelLoader loader_;
  std::vector<QwenModelIntegrityProfile> profiles_;
  // Declared last so that it is destroyed first: its callbacks refer to `profiles_` and `loader_`.
  std::unique_ptr<VoiceDesignEngine> engine_;
};

TEST_F(VoiceDesignEngineTest, TwoTakesWithTheirSamplingAndTheLowerPenaltyWins) {
  model_->takes = {take(voice(4.5)), take(voice(8.0))};
  const fs::path sample = design(SpeechLanguage::automatic);

  EXPECT_EQ(sample.parent_path(), applicationFolder() / "Working");
  const std::string name = sample.filename().string();
  ASSERT_TRUE(name.starts_with("designed-voice-") && name.ends_with(".wav")) << name;
  // The prefix has 15 characters and ".wav" has 4, so the part between them is the name's size
  // less 19.
  EXPECT_TRUE(UUID::fromString(name.substr(15, name.size() - 19))) << name;
  EXPECT_NEAR(secondsIn(sample), 8.0, 0.01);

  ASSERT_EQ(model_->calls.size(), 2u);
  // The second take is asked for with a lower temperature and a smaller top-k than the first.
  const std::vector<std::pair<float, std::int64_t>> sampling = {{0.72f, 40}, {0.62f, 32}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto &call = model_->calls[i];
    EXPECT_EQ(call.mode, "design");
    EXPECT_EQ(call.text, "Sample sentence.");
    EXPECT_EQ(call.language, "english");
    EXPECT_EQ(call.instruct, "A calm low voice.");
    EXPECT_FLOAT_EQ(call.sampling.temperature, sampling[i].first);
    EXPECT_EQ(call.sampling.topK, sampling[i].second);
    EXPECT_FLOAT_EQ(call.sampling.topP, 0.92f);
    EXPECT_FLOAT_EQ(call.sampling.repetitionPenalty, 1.08f);
    EXPECT_EQ(call.maxTokens, 2048);
  }
  // A single entry: the folder is prepared once for both takes.
  EXPECT_EQ(profiles_,
            std::vector<QwenModelIntegrityProfile>{QwenModelIntegrityProfile::voiceDesign});
}

TEST_F(VoiceDesignEngineTest, EqualPenaltiesKeepTheFirstTake) {
  // The second take is the first one inverted: every measure, and so the penalty, is the same.
  std::vector<float> inverted = voice(6.0);
  for (float &sample : inverted) {
    sample = -sample;
  }
  model_->takes = {take(voice(6.0)), take(inverted)};
  const auto [rate, samples] = qwen3tts::loadAudioArray(design());
  const std::vector<float> written = samples.toVector<float>();
  // Passes over the samples near zero at the start; the sign of the first clear one tells the
  // original from its inverted copy.
  const auto first = std::find_if(written.begin(), written.end(),
                                  [](float sample) { return std::abs(sample) > 1e-4f; });
  ASSERT_NE(first, written.end());
  EXPECT_GT(*first, 0);
}

TEST_F(VoiceDesignEngineTest, TakesOutsideFourToFourteenSecondsAreUnusable) {
  model_->takes = {take(voice(3.9)), take(voice(14.2))};
  EXPECT_EQ(failureOf([&] { design(); }), Kind::unusableResult);
  // With no usable take, not even the output folder is created.
  EXPECT_FALSE(fs::exists(applicationFolder() / "Working"));
}

TEST_F(VoiceDesignEngineTest, BlankDescriptionFailsBeforeAnythingIsPrepared) {
  EXPECT_EQ(failureOf([&] { design(SpeechLanguage::english, " \n\t "); }), Kind::emptyDescription);
  EXPECT_TRUE(profiles_.empty());
  EXPECT_TRUE(loader_.loads.empty());
}

TEST_F(VoiceDesignEngineTest, AModelOfAnotherTypeIsRefused) {
  // Replacing the entry after `SetUp` works because the loader looks the folder up when a load
  // happens.
  loader_.models[folder_] = std::make_shared<ScriptedSpeechModel>("base", true);
  EXPECT_EQ(failureOf([&] { design(); }), Kind::incompatibleModel);
}

TEST_F(VoiceDesignEngineTest, AModelErrorEndsTheDesign) {
  model_->takes = {take(voice(8.0), true, 0, 1, "Generation failed"), take(voice(8.0))};
  EXPECT_THROW(design(), std::runtime_error);
  // The scripted model records a call before it throws, so one call means that the second take was
  // never requested.
  EXPECT_EQ(model_->calls.size(), 1u);
}

TEST_F(VoiceDesignEngineTest, TheModelStaysLoadedUntilReleased) {
  // Six takes serve three designs of two takes each.
  for (int i = 0; i < 6; ++i) {
    model_->takes.push_back(take(voice(8.0)));
  }
  design(SpeechLanguage::french);
  design(SpeechLanguage::french);
  EXPECT_EQ(loader_.loads.size(), 1u);
  EXPECT_EQ(model_->calls.back().language, "french");
  engine().release();
  design();
  EXPECT_EQ(loader_.loads.size(), 2u);
}

TEST(VoiceDesignEnginePenaltyTest, Penalties) {
  GeneratedAudioQualityReport clean;
  GeneratedAudioQualityReport retry;
  retry.clippedFraction = 0.01;
  retry.anomalyScore = 1.5;
  struct Case {
    double duration;
    GeneratedAudioQualityReport quality;
    double expected;
  };
  // Within 4 to 14 seconds the penalty grows by 0.02 for each second away from 8: 4.0 gives 4 ×
  // 0.02 = 0.08 and 14.0 gives 6 × 0.02 = 0.12. Outside that range it is 100. For the flawed
  // report at 6.0 seconds, 0.04 is for the length, 1.5 is the anomaly score and the remaining 20
  // is also due to the report.
  const std::vector<Case> cases = {
      {8.0, clean, 0},    {4.0, clean, 0.08},        {14.0, clean, 0.12}, {3.9, clean, 100},
      {14.2, clean, 100}, {6.0, retry, 20.04 + 1.5}, {11.0, clean, 0.06},
  };
  for (const Case &c : cases) {
    EXPECT_NEAR(VoiceDesignEngine::takePenalty(c.duration, c.quality), c.expected, 1e-12)
        << c.duration;
  }
}

} // namespace
