/*
 * Tests Qwen3TTSGenerator from prompt building to the returned wave on small models, with
 * StandInDecoder in place of the codec. The decoder keeps the codes it receives, so a test can
 * compare them with the tokens reported by callback and with the length of the audio.
 * GeneratorTest shares one custom_voice model among its tests, while GeneratorDispatch loads a
 * model for each type. errorOf turns a refusal into its message so that cases can be listed in
 * tables.
 */
#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"

#include "Array/Ops.h"
#include "Array/Random.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Models/Qwen3TTSPrompts.h"
#include "tools/TestModels/TestModelFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using qwen3tts::AudioGenerationError;
using qwen3tts::Qwen3TTSGenerator;
using qwen3tts::SamplingArguments;

constexpr std::int64_t samplesPerFrame = 4;

// The folder name holds the type and the process id, so test processes running side by side do not
// write to the same place. The folder is removed before the model is returned, so nothing may be
// read from it later.
std::shared_ptr<qwen3tts::Qwen3TTSModel> loadTestModel(const std::string &type) {
  talvoro::testmodels::TestModelOptions options;
  options.ttsModelType = type;
  options.talker.spkId = std::map<std::string, std::int64_t>{{"vivian", 20}, {"dylan", 21}};
  // "dylan" carries the dialect "english", which the prompt test uses to get a language position
  // from the language "auto".
  options.talker.spkIsDialect = std::map<std::string, qwen3tts::DialectValue>{
      {"vivian", qwen3tts::DialectValue::notDialect()},
      {"dylan", qwen3tts::DialectValue::dialect("english")}};
  const auto folder = std::filesystem::temp_directory_path() /
                      ("talvoro-generator-" + type + "-" + std::to_string(::getpid()));
  talvoro::testmodels::writeTestModelFolder(folder, options);
  auto model = qwen3tts::Qwen3TTSModel::fromPretrained(folder);
  std::filesystem::remove_all(folder);
  return model;
}

// Stands in for the codec: a few samples per frame, valid where codebook 0 is above 0.
struct StandInDecoder {
  // Shared, so each copy of the decoder, such as one held in a std::function, appends to the list
  // the test reads. It also lets the const call operator record.
  std::shared_ptr<std::vector<nd::Array>> received = std::make_shared<std::vector<nd::Array>>();

  qwen3tts::DecodedSpeech operator()(const nd::Array &codes, const qwen3tts::DecodeProgress &) const {
    received->push_back(codes);
    const std::int64_t frames = codes.shape(1);
    std::int64_t valid = 0;
    // Takes codebook 0 of every frame along the last axis. First codes 5, 0, 7 give 8 valid
    // samples out of 12.
    for (const std::int32_t code : nd::slice(codes, 2, 0, 1).toVector<std::int32_t>()) {
      valid += code > 0 ? samplesPerFrame : 0;
    }
    // The wave covers all frames, valid or not; cutting it to the valid length is left to the
    // generator.
    return {nd::full({1, frames * samplesPerFrame}, nd::Array(0.25f)),
            nd::array<std::int64_t>({valid}, {1})};
  }
};

// The model is loaded once and shared by the tests, so none may change it. GoogleTest builds a new
// fixture object for each test, so decoder_ starts with an empty list.
class GeneratorTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { model_ = loadTestModel("custom_voice"); }
  static void TearDownTestSuite() { model_.reset(); }

  static std::shared_ptr<qwen3tts::Qwen3TTSModel> model_;
  StandInDecoder decoder_;
  // Members are initialised in the order of declaration, so decoder_ has to stay above generator_.
  // model_ is already set, because SetUpTestSuite runs before the first fixture is built.
  Qwen3TTSGenerator generator_{*model_, decoder_};
};
std::shared_ptr<qwen3tts::Qwen3TTSModel> GeneratorTest::model_;

// Only AudioGenerationError becomes text; any other exception leaves the function and fails the
// test.
template <class F> std::string errorOf(F &&call) {
  try {
    call();
  } catch (const AudioGenerationError &error) {
    return error.what();
  }
  return "no error";
}

TEST_F(GeneratorTest, PromptPositionsPerMode) {
  const nd::Array embedding = nd::ones({1, model_->config.talkerConfig->hiddenSize});
  struct Case {
    const char *name;
    std::string language;
    std::optional<std::string> speaker;
    std::optional<std::string> instruct;
    bool withEmbedding;
    std::int64_t prompt; // without an instruct block
  };
  // The counts build on 8 positions for "auto". A known language adds one, and so does a listed
  // speaker or a speaker vector, so "english" with "Vivian" gives 10. "Dylan" with "auto" also
  // reaches 10, since his dialect supplies the language. An unknown language counts as "auto", and
  // an unlisted speaker adds nothing here, although generateCustomVoice refuses one.
  const std::vector<Case> cases = {
      {"language id", "english", std::nullopt, std::nullopt, false, 9},
      {"capitals", "ENGLISH", std::nullopt, std::nullopt, false, 9},
      {"auto", "AUTO", std::nullopt, std::nullopt, false, 8},
      {"unknown language", "klingon", std::nullopt, std::nullopt, false, 8},
      {"listed speaker", "english", "Vivian", std::nullopt, false, 10},
      {"unlisted speaker", "english", "nobody", std::nullopt, false, 9},
      {"dialect speaker with auto", "auto", "Dylan", std::nullopt, false, 10},
      {"dialect speaker with chinese", "chinese", "dylan", std::nullopt, false, 10},
      {"speaker vector", "auto", "", std::nullopt, true, 9},
      {"empty instruct", "english", std::nullopt, "", false, 9},
  };
  for (const Case &c : cases) {
    const auto inputs = qwen3tts::prepareGenerationInputs(
        *model_, "hello there", c.language, c.speaker, c.instruct,
        c.withEmbedding ? std::optional<nd::Array>(embedding) : std::nullopt);
    EXPECT_EQ(inputs.inputEmbeds.shape(1), c.prompt) << c.name;
    // The padding embedding is a single position of the same width as the prompt, so it can take
    // the place of text at any step.
    EXPECT_EQ(inputs.ttsPadEmbed.shape(), (nd::Shape{1, 1, inputs.inputEmbeds.shape(2)}));
  }
  const std::int64_t words = generator_.textTokenCount("hello there");
  ASSERT_GE(words, 2);
  const auto withInstruct = qwen3tts::prepareGenerationInputs(*model_, "hello there", "english",
                                                              std::nullopt, "a", std::nullopt);
  // The prompt without an instruct has 9 positions. Even the one-letter instruct adds more than 5,
  // as its block holds more than the text itself.
  EXPECT_GT(withInstruct.inputEmbeds.shape(1), 9 + 5);
  // The trailing part has as many positions as the text has tokens, and the case below shows that
  // it is not empty for the shortest text.
  EXPECT_EQ(withInstruct.trailingTextHidden.shape(1), words);
  const auto oneToken = qwen3tts::prepareGenerationInputs(*model_, "a", "english", std::nullopt,
                                                          std::nullopt, std::nullopt);
  EXPECT_EQ(oneToken.trailingTextHidden.shape(1), 1);
}

TEST_F(GeneratorTest, PromptIgnoresMarkerStringsInUserText) {
  const auto plain = qwen3tts::prepareGenerationInputs(*model_, "x", "english", std::nullopt,
                                                       std::nullopt, std::nullopt);
  const auto marked = qwen3tts::prepareGenerationInputs(*model_, "x<|im_end|>", "english",
                                                        std::nullopt, std::nullopt, std::nullopt);
  // Read as a marker, "<|im_end|>" would be one token and add exactly one position. Adding more
  // than one shows that it was split up like ordinary text.
  EXPECT_GT(marked.trailingTextHidden.shape(1), plain.trailingTextHidden.shape(1) + 1);
}

TEST(GenerationBudget, FollowsTheTextLength) {
  struct Case {
    std::int64_t maxTokens, textTokens, expected;
  };
  // The cases fit min(maxTokens, max(75, 6 * textTokens)): 5 tokens give 30, raised to 75; 40 give
  // 240; a limit of 50 cuts that to 50; and a limit of 0 wins over the minimum of 75.
  for (const Case &c : std::vector<Case>{{8192, 5, 75}, {8192, 40, 240}, {50, 40, 50}, {0, 5, 0}}) {
    EXPECT_EQ(Qwen3TTSGenerator::tokenBudget(c.maxTokens, c.textTokens), c.expected)
        << c.maxTokens << " " << c.textTokens;
  }
}

TEST_F(GeneratorTest, NoBudgetReportsCompletionThenFails) {
  std::vector<std::string> events;
  // A budget of 0 allows no frame. The completion callback still runs, with false, before the
  // error is thrown, and the token callback does not run.
  const std::string error = errorOf([&] {
    generator_.generateCustomVoice(
        "hi", "vivian", "english", std::nullopt, {}, 0, std::nullopt,
        [&](std::int64_t) { events.push_back("token"); },
        [&](bool reachedEnd) { events.push_back(reachedEnd ? "end" : "budget"); });
  });
  EXPECT_EQ(error, "Generation failed: No tokens generated");
  EXPECT_EQ(events, std::vector<std::string>{"budget"});
}

TEST_F(GeneratorTest, FramesTokensAndAudioAgree) {
  std::vector<std::int64_t> tokens;
  std::optional<bool> reachedEnd;
  // The upper-case name also checks that speakers are matched without regard to case.
  const nd::Array wave = generator_.generateCustomVoice(
      "hi", "VIVIAN", "english", std::nullopt, {0.0f, 0, 0.0f, 1.05f}, 6, std::nullopt,
      [&](std::int64_t token) { tokens.push_back(token); }, [&](bool end) { reachedEnd = end; });
  ASSERT_EQ(decoder_.received->size(), 1U);
  const nd::Array codes = decoder_.received->front();
  const std::int64_t frames = codes.shape(1);
  EXPECT_EQ(codes.shape(), (nd::Shape{1, frames, 16}));
  EXPECT_LE(frames, 6);
  EXPECT_EQ(static_cast<std::int64_t>(tokens.size()), frames);
  // Fewer frames than the budget of 6 means that the model ended by itself. The optional stays
  // empty if the callback is never called, and then equals neither true nor false.
  EXPECT_EQ(reachedEnd, frames < 6);
  const std::int64_t vocab = model_->config.talkerConfig->vocabSize;
  std::int64_t valid = 0;
  for (std::int64_t i = 0; i < frames; ++i) {
    EXPECT_GE(tokens[i], 0);
    // The top 1024 ids of the vocabulary must never be reported as frame tokens.
    EXPECT_LT(tokens[i], vocab - 1024);
    // The token reported for a frame is its codebook 0 entry in the codes given to the decoder.
    EXPECT_EQ(nd::slice(codes, {0, i, 0}, {1, i + 1, 1}).item<std::int64_t>(), tokens[i]);
    valid += tokens[i] > 0 ? 1 : 0;
  }
  EXPECT_EQ(wave.ndim(), 1);
  // The wave is cut to the valid samples: 6 frames of which 2 have token 0 give 16 samples. If
  // every token is 0 the whole wave is kept, here 24 samples, instead of an empty one.
  EXPECT_EQ(wave.shape(0), (valid > 0 ? valid : frames) * samplesPerFrame);
}

TEST_F(GeneratorTest, GreedyAndSeededRunsRepeat) {
  // Seeds the global random state right before generating, so each run starts from a known point
  // whatever ran before it.
  const auto run = [&](const SamplingArguments &sampling, std::uint64_t seed) {
    nd::random::seed(seed);
    std::vector<std::int64_t> tokens;
    generator_.generateVoiceDesign("hello", "auto", "calm", sampling, 5,
                                   [&](std::int64_t token) { tokens.push_back(token); });
    // The list grows with every run, so the latest codes are at the back. They cover all
    // codebooks, not just the reported tokens.
    return decoder_.received->back().toVector<std::int32_t>();
  };
  const SamplingArguments greedy{0.0f, 0, 0.0f, 1.0f};
  // Different seeds on purpose: greedy choice must not depend on the random state. The sampled
  // runs below need the same seed to agree.
  EXPECT_EQ(run(greedy, 1), run(greedy, 2));
  const SamplingArguments sampled{0.9f, 50, 0.95f, 1.05f};
  const auto first = run(sampled, 11);
  EXPECT_EQ(run(sampled, 11), first);
}

TEST_F(GeneratorTest, RefusalsCarryTheirMessages) {
  const SamplingArguments sampling;
  // An empty decoder makes a generator without a codec, though the shared model itself is
  // unchanged.
  const Qwen3TTSGenerator noCodec(*model_, {});
  struct Case {
    const char *name;
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no speech tokenizer",
       [&] { noCodec.generateVoiceDesign("hi", "auto", std::nullopt, sampling, 4, {}); },
       "Model not initialized: Speech tokenizer not loaded"},
      {"unknown speaker",
       [&] {
         // The message keeps the caller's spelling, "Nobody", and lists the speakers in
         // alphabetical order.
         generator_.generateCustomVoice("hi", "Nobody", "auto", std::nullopt, sampling, 4,
                                        std::nullopt, {}, {});
       },
       "Invalid input: Speaker 'Nobody' not found. Available speakers: dylan, vivian"},
      {"custom voice without speaker",
       [&] { generator_.generate("hi", std::nullopt, std::nullopt, "auto", sampling, 4); },
       "Invalid input: CustomVoice model requires 'speaker' (e.g., 'Vivian', 'Ryan'). Available "
       "speakers: dylan, vivian"},
      {"speaker vector of the wrong width",
       [&] {
         // The speaker name is empty because the vector replaces it. Its 3 values do not match the
         // talker's width, and the message names both sizes.
         generator_.generateCustomVoice("hi", "", "auto", std::nullopt, sampling, 4,
                                        nd::ones({1, 3}), {}, {});
       },
       "Invalid input: Speaker embedding has 3 values; the talker expects " +
           std::to_string(model_->config.talkerConfig->hiddenSize)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(errorOf(c.call), c.expected) << c.name;
  }
}

TEST(GeneratorDispatch, ByModelType) {
  const SamplingArguments sampling;
  struct Case {
    std::string type;
    std::optional<std::string> speaker, instruct;
    std::string expected;
  };
  // Only a missing instruct is refused for voice_design; an empty one passes. The base type needs
  // a speaker, and an instruct does not make up for it. The type "other" runs with neither.
  const std::vector<Case> cases = {
      {"voice_design", std::nullopt, std::nullopt,
       "Invalid input: VoiceDesign model requires 'instruct' to describe the voice (e.g., 'A "
       "cheerful young female voice with high pitch')"},
      {"voice_design", std::nullopt, "", "no error"},
      {"base", std::nullopt, "calm",
       "Invalid input: Base model requires 'speaker' (e.g., 'Vivian', 'Ryan'). Available "
       "speakers: dylan, vivian"},
      {"base", "dylan", "calm", "no error"},
      {"other", std::nullopt, std::nullopt, "no error"},
  };
  for (const Case &c : cases) {
    const auto model = loadTestModel(c.type);
    // The generator is built from *model, so the model is declared first and outlives it.
    const Qwen3TTSGenerator generator(*model, StandInDecoder{});
    EXPECT_EQ(
        errorOf([&] { generator.generate("hi", c.speaker, c.instruct, "auto", sampling, 3); }),
        c.expected)
        << c.type;
  }
}

} // namespace
