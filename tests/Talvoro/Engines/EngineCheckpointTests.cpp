// The engines with real models loaded from small checkpoints in the real folder format: the
// speaking test model, whose takes pass every check of the cloning engine.

#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/Engines/CloneEngineError.h"
#include "Talvoro/Engines/QwenCloneEngine.h"
#include "Talvoro/Engines/QwenSpeechModel.h"
#include "Talvoro/Engines/VoiceDesignEngine.h"
#include "TalvoroCore/Library/VoiceLibrary.h"
#include "tests/TalvoroCore/SyntheticSignals.h"
#include "tests/TalvoroCore/TemporaryHome.h"
#include "tools/TestModels/SpeakingTestModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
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

  // Take `takeNumber` of `script` in English, in the voice of `reference` and its transcript, with
  // the speaking model in `folder`.
  static CloneTakeRequest takeOf(const std::string &script, const fs::path &reference,
                                 const std::string &transcript, const fs::path &folder,
                                 int takeNumber = 1) {
    CloneTakeRequest request;
    request.text = script;
    request.referenceURL = reference;
    request.referenceText = transcript;
    request.modelURL = folder;
    request.language = "english";
    request.takeNumber = takeNumber;
    return request;
  }

  // "Hello there." in the voice of a fresh reference, with the speaking model in `folder`.
  CloneTakeRequest helloThere(const fs::path &folder, const std::string &transcript,
                              int takeNumber = 1) {
    return takeOf("Hello there.", writeReference(), transcript, folder, takeNumber);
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
      alone.push_back(readText(engine.generate(request)));
    }
    std::vector<std::string> together;
    engine.generateTakes(requests, [&](std::size_t index, const CloneTakeOutcome &outcome) {
      EXPECT_EQ(index, together.size());
      EXPECT_FALSE(outcome.error) << transcript;
      together.push_back(readText(outcome.file));
    });
    EXPECT_EQ(together, alone) << transcript;
    EXPECT_GT(alone.front().size(), 44u) << transcript;
  }
}

TEST_F(EngineCheckpointTest, ASpeakingModelsTakeFarLongerThanItsScriptIsRefused) {
  // Eighteen Chinese characters in an English script are one word to the engine's estimate (under
  // a second) but eighteen characters to the model, which speaks four and a half seconds in both
  // attempts.
  const fs::path folder = home() / "speaking";
  testmodels::writeSpeakingTestModel(folder);
  QwenCloneEngine engine(unchanged, loadQwenSpeechModel);
  try {
    engine.generate(takeOf("今天天气很好我们在公园里散步你好朋友", writeReference(), "", folder));
    ADD_FAILURE() << "a take was written";
  } catch (const CloneEngineError &error) {
    EXPECT_EQ(error.kind(), CloneEngineError::Kind::qualityThresholdNotMet);
  }
  EXPECT_FALSE(fs::exists(applicationFolder() / "Generations"));
}

// The designer's start values: the conversational preset's instruction with the sliders' middle
// sentences, and its English sample sentence.
constexpr const char *designerInstruction =
    "A warm contemporary adult voice, medium pitch, intimate dry close-microphone sound, friendly "
    "and quietly confident, natural conversational rhythm, subtle smile, precise articulation, "
    "restrained emotion, never theatrical. Balance clarity with gentle warmth. Use natural "
    "conversational energy.";
constexpr const char *designerPreview =
    "With quiet confidence, I give every sentence a natural rhythm, clear intention, and a warm "
    "human presence.";
constexpr const char *shortScript = "Hello from the local API. This is a test.";
constexpr const char *longScript =
    "Once upon a time, in a quiet village by the sea, there lived an old fisherman who told "
    "stories every evening. The children gathered around him and listened until the stars came "
    "out, and then they walked home slowly, thinking of whales and storms.";

class SpeakingModelTakeTest : public EngineCheckpointTest {
protected:
  // The candidate lines of one take of `script` cloned from `reference` and its transcript.
  std::string candidatesOf(const std::string &script, const fs::path &reference,
                           const std::string &transcript) {
    const fs::path folder = home() / "speaking";
    if (!fs::exists(folder)) {
      testmodels::writeSpeakingTestModel(folder);
    }
    const CloneTakeRequest request = takeOf(script, reference, transcript, folder);
    setVariable("TALVORO_LOG_CLONE_CANDIDATES", "1");
    testing::internal::CaptureStdout();
    try {
      engine_.generate(request);
    } catch (const CloneEngineError &) {
      // The candidate lines say why.
    }
    return testing::internal::GetCapturedStdout();
  }

  // A voice designed from the designer's start values, as the designer writes its sample.
  fs::path designedSample() {
    const fs::path designFolder = home() / "design";
    testmodels::writeSpeakingTestModel(designFolder, "voice_design");
    VoiceDesignEngine designer(unchanged, loadQwenSpeechModel);
    const fs::path sample = designer.generate(designerPreview, SpeechLanguage::english,
                                              designerInstruction, designFolder);
    designer.release();
    return sample;
  }

  static void expectFirstAttemptKept(const std::string &candidates, const std::string &what) {
    EXPECT_NE(candidates.find("CLONE_CANDIDATE take=1 attempt=1 assessment=strict"),
              std::string::npos)
        << what << ": " << candidates;
    EXPECT_EQ(candidates.find("attempt=2"), std::string::npos) << what << ": " << candidates;
  }

private:
  QwenCloneEngine engine_{unchanged, loadQwenSpeechModel};
};

TEST_F(SpeakingModelTakeTest, TakesInTheBuiltInVoiceLastAsLongAsTheirScripts) {
  // The model adds the recording's pace difference against the estimate to every take, which a
  // script of a word or three cannot absorb: the built-in recording keeps the estimate's pace.
  const fs::path recording = fs::path(TALVORO_SOURCE_RESOURCES) / "Voices" / "lenoria-master.wav";
  const std::string transcript = VoiceLibrary::builtInVoices().front().transcript;
  for (const std::string script :
       {"Hello.", "Hello over HTTP.", shortScript, designerPreview, longScript}) {
    expectFirstAttemptKept(candidatesOf(script, recording, transcript), script);
  }
}

TEST_F(SpeakingModelTakeTest, AVoiceDesignedFromTheDesignersStartValuesSpeaks) {
  const fs::path sample = designedSample();
  EXPECT_EQ(qwen3tts::loadAudioArray(sample).first, 24000);

  // As the voice designer stores it: the sample with its text as the transcript.
  for (const std::string script : {shortScript, longScript}) {
    expectFirstAttemptKept(candidatesOf(script, sample, designerPreview), script);
  }
}

// A Studio run of three takes renders them in one batch; each take samples its own codes, so no
// two come out the same.
TEST_F(SpeakingModelTakeTest, TheThreeTakesOfADesignedVoiceDiffer) {
  const fs::path sample = designedSample();
  const fs::path folder = home() / "speaking";
  testmodels::writeSpeakingTestModel(folder);
  std::vector<CloneTakeRequest> requests;
  for (int t = 1; t <= 3; ++t) {
    requests.push_back(takeOf(shortScript, sample, designerPreview, folder, t));
  }
  std::vector<std::string> takes;
  QwenCloneEngine engine(unchanged, loadQwenSpeechModel);
  engine.generateTakes(requests, [&](std::size_t, const CloneTakeOutcome &outcome) {
    ASSERT_FALSE(outcome.error);
    takes.push_back(readText(outcome.file));
  });

  ASSERT_EQ(takes.size(), 3u);
  EXPECT_EQ(std::set<std::string>(takes.begin(), takes.end()).size(), 3u);
}

// The progress of a three-take run, as the Studio shows it: the mean of the takes' fractions, with
// the time of each report. It never stands still for long: the frames, the codec's decoding and
// the checks each move it, so the longest stretch without a rise is a small part of the run.
TEST_F(EngineCheckpointTest, AThreeTakeRunsProgressRisesThroughoutTheRun) {
  const fs::path folder = home() / "speaking";
  testmodels::writeSpeakingTestModel(folder);
  QwenCloneEngine engine(unchanged, loadQwenSpeechModel);
  using Clock = std::chrono::steady_clock;
  std::vector<double> fractions(3, 0);
  std::vector<std::pair<Clock::time_point, double>> run;
  std::vector<CloneTakeRequest> requests;
  for (int t = 1; t <= 3; ++t) {
    CloneTakeRequest request = helloThere(folder, "", t);
    request.text = shortScript;
    request.progress = [&, t](double fraction) {
      EXPECT_GE(fraction, fractions[t - 1]) << "take " << t;
      fractions[t - 1] = fraction;
      run.emplace_back(Clock::now(), (fractions[0] + fractions[1] + fractions[2]) / 3);
    };
    requests.push_back(request);
  }
  const auto start = Clock::now();
  std::size_t written = 0;
  engine.generateTakes(requests, [&](std::size_t, const CloneTakeOutcome &outcome) {
    EXPECT_FALSE(outcome.error);
    ++written;
  });
  const auto end = Clock::now();

  EXPECT_EQ(written, 3u);
  ASSERT_FALSE(run.empty());
  EXPECT_DOUBLE_EQ(run.back().second, 1.0);
  auto risen = start;
  Clock::duration stillest{};
  double last = 0;
  for (const auto &[time, fraction] : run) {
    if (fraction > last) {
      stillest = std::max(stillest, time - risen);
      risen = time;
      last = fraction;
    }
  }
  EXPECT_LT(stillest * 4, end - start)
      << std::chrono::duration<double>(stillest).count() << " s still in a run of "
      << std::chrono::duration<double>(end - start).count() << " s";
}

} // namespace
