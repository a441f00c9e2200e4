/*
 * Runs whole generations through AudioGenerationStream on small models and checks which events
 * arrive, in which order, and which error ends the stream. loadModel writes a model folder of a
 * chosen type and loads it; generateStream then starts a request, and drain reads the stream to
 * its end into one Received record that the tests compare. The refusal tests expect the error and
 * no event at all. The last test leaves several streams pending on one model.
 */
#include "Qwen3TTS/Models/Qwen3TTSModel.h"

#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Core/AudioGenerationStream.h"
#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"
#include "tests/Support/TemporaryFolder.h"
#include "tools/TestModels/TestCodec.h"
#include "tools/TestModels/TestModelFolder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace {

using qwen3tts::AudioGeneration;
using qwen3tts::AudioGenerationInfo;
using qwen3tts::Qwen3TTSModel;

// The folder is local to this function, so the model has to read what it needs before
// fromPretrained returns. With `codec` false the codec option stays unset, which is how a test
// gets a model without a speech tokenizer.
std::shared_ptr<Qwen3TTSModel> loadModel(const std::string &type, bool codec = true) {
  talvoro::testmodels::TestModelOptions options;
  options.ttsModelType = type;
  options.talker.spkId = std::map<std::string, std::int64_t>{{"a", 20}, {"b", 21}};
  if (codec) {
    options.codec = talvoro::testmodels::smallCodecConfig();
  }
  const TemporaryFolder folder;
  talvoro::testmodels::writeTestModelFolder(folder.path(), options);
  return Qwen3TTSModel::fromPretrained(folder.path());
}

// Every event of a stream in order, and the message of the error that ended it ("" for none).
struct Received {
  std::vector<std::int64_t> tokens;
  // A run of tokens is stored as one "token" entry: five tokens, info and audio give {"token",
  // "info", "audio"}. A token arriving after the info would show up as a second "token".
  std::vector<std::string> kinds;
  AudioGenerationInfo info;
  nd::Array audio;
  std::string error;
};

// Events read before an exception stay in the record, so a test can check both the error and that
// nothing came ahead of it.
Received drain(qwen3tts::AudioGenerationStream stream) {
  Received received;
  try {
    while (const auto generation = stream.next()) {
      if (const auto *token = std::get_if<AudioGeneration::Token>(&generation->event)) {
        received.tokens.push_back(token->value);
        if (received.kinds.empty() || received.kinds.back() != "token") {
          received.kinds.push_back("token");
        }
      } else if (const auto *info = std::get_if<AudioGenerationInfo>(&generation->event)) {
        received.info = *info;
        received.kinds.push_back("info");
      } else {
        // std::get throws for any other alternative, and the catch below would then report that as
        // the stream's error.
        received.audio = std::get<AudioGeneration::Audio>(generation->event).samples;
        received.kinds.push_back("audio");
      }
    }
  } catch (const std::exception &error) {
    received.error = error.what();
  }
  return received;
}

// These default arguments have to give repeatable tokens, because StreamsOnOneModelTakeTurns
// compares runs without setting a seed.
const qwen3tts::SamplingArguments greedy;

TEST(GenerationStream, TokensThenInfoThenAudioAfterTheModelIsReleased) {
  auto model = loadModel("custom_voice");
  // Counted now because the generator is built from *model, which is released below.
  const std::int64_t textTokens = qwen3tts::Qwen3TTSGenerator(*model).textTokenCount("hello");
  // The speaker is registered as "a", so "A" also checks that the lookup ignores case.
  auto stream = model->generateStream("hello", "A", "calm", "english", greedy, 5);
  model.reset(); // the engine lets go; the stream's thread keeps the model

  const Received received = drain(stream);
  ASSERT_EQ(received.error, "");
  ASSERT_FALSE(received.tokens.empty());
  EXPECT_EQ(received.kinds, (std::vector<std::string>{"token", "info", "audio"}));
  EXPECT_EQ(received.info.generationTokenCount, std::ssize(received.tokens));
  EXPECT_LE(received.info.generationTokenCount, 5);
  // The info counts the tokens of the text alone, not the positions of the whole prompt.
  EXPECT_EQ(received.info.promptTokenCount, textTokens);
  EXPECT_EQ(received.info.prefillTime, 0.0);
  EXPECT_GT(received.info.peakMemoryUsage, 0.0);
  EXPECT_EQ(received.audio.ndim(), 1);
  EXPECT_GT(received.audio.shape(0), 0);
}

TEST(GenerationStream, RefusalsEndTheStreamWithTheErrorAlone) {
  struct Case {
    std::string type;
    bool codec;
    std::optional<std::string> speaker, instruct;
    std::string expected;
  };
  // Each case lacks just one thing its type needs; the last has a listed speaker, so only the
  // missing codec can stop it.
  const std::vector<Case> cases = {
      {"voice_design", true, "a", std::nullopt,
       "Invalid input: VoiceDesign model requires 'instruct' to describe the voice (e.g., 'A "
       "cheerful young female voice with high pitch')"},
      {"custom_voice", true, std::nullopt, "calm",
       "Invalid input: CustomVoice model requires 'speaker' (e.g., 'Vivian', 'Ryan'). Available "
       "speakers: a, b"},
      {"base", true, std::nullopt, std::nullopt,
       "Invalid input: Base model requires 'speaker' (e.g., 'Vivian', 'Ryan'). Available "
       "speakers: a, b"},
      {"custom_voice", false, "a", std::nullopt,
       "Model not initialized: Speech tokenizer not loaded"},
  };
  for (const Case &c : cases) {
    const Received received = drain(
        loadModel(c.type, c.codec)->generateStream("hi", c.speaker, c.instruct, "auto", greedy, 4));
    EXPECT_EQ(received.error, c.expected) << c.type;
    EXPECT_TRUE(received.kinds.empty()) << c.type;
  }
}

TEST(GenerationStream, ModelWithoutTextTokenizerEndsWithAnError) {
  const auto model = loadModel("other");
  // The type "other" needs neither speaker nor instruct, so the removed tokenizer is the only
  // reason left to refuse.
  model->tokenizer.reset();
  const Received received =
      drain(model->generateStream("hi", std::nullopt, std::nullopt, "auto", greedy, 4));
  EXPECT_EQ(received.error, "Model not initialized: Tokenizer not loaded");
  EXPECT_TRUE(received.kinds.empty());
}

TEST(GenerationStream, StreamsOnOneModelTakeTurns) {
  const auto model = loadModel("other");
  std::vector<qwen3tts::AudioGenerationStream> streams;
  // All three requests are made before any stream is read.
  for (int i = 0; i < 3; ++i) {
    streams.push_back(model->generateStream("hello", std::nullopt, "calm", "auto", greedy, 4));
  }
  const Received first = drain(streams.front());
  ASSERT_EQ(first.error, "");
  for (std::size_t i = 1; i < streams.size(); ++i) {
    const Received other = drain(streams[i]);
    EXPECT_EQ(other.kinds, first.kinds);
    EXPECT_EQ(other.tokens, first.tokens);
    // Exact equality, without a tolerance: sharing the model must not change a single sample.
    EXPECT_EQ(other.audio.toVector<float>(), first.audio.toVector<float>());
  }
}

} // namespace
