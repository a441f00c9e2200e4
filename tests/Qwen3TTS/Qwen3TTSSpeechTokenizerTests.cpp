/*
 * Checks the codec that turns frames of 16 codes into audio, first built in memory, then loaded
 * from a folder, then used by a whole model. The in-memory tests fix how audio lengths are counted
 * and which codes are refused. The StoredCodec tests write a small codec to a temporary folder,
 * change its files and check what loading makes of them. The last test loads a model folder
 * without and with a codec and lets generation decode through it.
 */
#include "Array/Ops.h"
#include "Array/Safetensors.h"
#include "CodecTestSupport.h"
#include "NN/LayerError.h"
#include "Qwen3TTS/Models/ConfigurationError.h"
#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizer.h"
#include "tests/Support/TemporaryFolder.h"
#include "tools/TestModels/TestCodec.h"
#include "tools/TestModels/TestModelFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nd::Array;
using qwen3tts::Qwen3TTSSpeechTokenizer;
using qwen3tts::Qwen3TTSTokenizerConfig;
namespace testmodels = talvoro::testmodels;

// Only the decoder section is filled in, the one part the constructor insists on. The random
// weights are enough because these tests look at shapes, lengths and refusals, not at the sound.
std::shared_ptr<Qwen3TTSSpeechTokenizer> tinyTokenizer() {
  Qwen3TTSTokenizerConfig config;
  config.decoderConfig = codec_test::tinyDecoderConfig();
  return codec_test::withRandomWeights(std::make_shared<Qwen3TTSSpeechTokenizer>(config));
}

// Frames [B, T, 16] whose codebook-0 codes are `semantic` (one row per batch entry) and whose
// acoustic codes are 1.
Array framesWithSemantic(const std::vector<std::vector<int>> &semantic) {
  // Values are laid out frame by frame, a semantic code followed by its 15 acoustic ones. There
  // must be at least one row and all rows must be equally long, since the first one sets the frame
  // count.
  std::vector<int> values;
  for (const std::vector<int> &row : semantic) {
    for (const int code : row) {
      values.push_back(code);
      values.insert(values.end(), 15, 1);
    }
  }
  return nd::array(values, {static_cast<std::int64_t>(semantic.size()),
                            static_cast<std::int64_t>(semantic[0].size()), 16});
}

TEST(Qwen3TTSSpeechTokenizer, AudioLengthsCountTheFramesWithASemanticCodeAboveZero) {
  const auto tokenizer = tinyTokenizer();
  struct Case {
    std::vector<std::vector<int>> semantic;
    std::vector<std::int64_t> lengths;
  };
  // A frame yields 1920 samples. The codes 5, 0, 7 have two above zero, so the length is 2 * 1920
  // = 3840, while the audio still spans 3 * 1920 = 5760.
  const std::vector<Case> cases = {
      {{{5, 0, 7}}, {3840}},                  // a zero in the middle is not counted either
      {{{0, 0, 0}}, {0}},                     // the audio still holds every frame
      {{{5, 0, 7}, {1, 2, 3}}, {3840, 5760}}, // each row counts its own codes
      {{{0, 3, 0}, {0, 0, 0}}, {1920, 0}},
  };
  for (const Case &c : cases) {
    const auto [audio, audioLengths] = tokenizer->decode(framesWithSemantic(c.semantic));
    const auto batch = static_cast<std::int64_t>(c.semantic.size());
    EXPECT_EQ(audio.shape(), (nd::Shape{batch, 3 * 1920}));
    EXPECT_EQ(audioLengths.dtype(), nd::DType::int64);
    EXPECT_EQ(audioLengths.toVector<std::int64_t>(), c.lengths)
        << ::testing::PrintToString(c.semantic);
  }
}

TEST(Qwen3TTSSpeechTokenizer, RefusesCodesItCannotDecode) {
  const auto tokenizer = tinyTokenizer();
  // These codes lack the batch axis. The next ones have the right shape but carry the semantic
  // code 48, which the tiny decoder does not accept, though it decodes 1 and 2.
  EXPECT_THROW(tokenizer->decode(nd::zeros({3, 16}, nd::DType::int32)), std::invalid_argument);
  EXPECT_THROW(tokenizer->decode(framesWithSemantic({{1, 48, 2}})), std::invalid_argument);
}

TEST(Qwen3TTSSpeechTokenizer, NeedsADecoderSection) {
  try {
    Qwen3TTSSpeechTokenizer tokenizer{Qwen3TTSTokenizerConfig{}};
    ADD_FAILURE() << "built without a decoder";
  } catch (const qwen3tts::ConfigurationError &error) {
    EXPECT_EQ(std::string(error.what()), "Decoder config is required");
  }
}

// Gives each test its own folder with a freshly written small codec, so a test may overwrite or
// delete files in it without affecting another.
class StoredCodec : public ::testing::Test {
protected:
  void SetUp() override {
    testmodels::writeTestCodec(folder.path(), testmodels::smallCodecConfig(), 11);
  }
  std::filesystem::path codecFolder() const { return folder.path() / "speech_tokenizer"; }

  // Puts the folder back as SetUp wrote it, from a copy kept beside it.
  void restore() {
    // The copy is taken on the first call, so restore() has to run before the first damage; a
    // later first call would keep the damaged files as the good ones.
    const std::filesystem::path kept = folder.path() / "kept";
    if (!std::filesystem::exists(kept)) {
      std::filesystem::copy(codecFolder(), kept);
    }
    // The old folder has to go first: copying without options fails on a file that already exists,
    // and files a test had added would stay behind.
    std::filesystem::remove_all(codecFolder());
    std::filesystem::copy(kept, codecFolder());
  }

  TemporaryFolder folder;
};

TEST_F(StoredCodec, LoadsStrictlyFromTheTrainingLayout) {
  // The semantic codebook's size comes from the checkpoint, not from the file.
  Qwen3TTSTokenizerConfig config = testmodels::smallCodecConfig();
  config.decoderConfig->semanticCodebookSize = 4096;
  // The stream is a temporary that closes at the end of this statement, so the complete file is on
  // disk before load() reads it.
  std::ofstream(codecFolder() / "config.json", std::ios::trunc)
      << testmodels::codecConfigJson(config).dump();

  const auto tokenizer = Qwen3TTSSpeechTokenizer::load(codecFolder());
  EXPECT_FALSE(tokenizer->hasEncoder());
  // The file now says 4096, so 96 can only have come from the stored codebook.
  EXPECT_EQ(tokenizer->decoder->quantizer->rvqFirst->codebookSize, 96);
  EXPECT_EQ(tokenizer->decodeUpsampleRate, 32);

  // Code 95 is the highest that a codebook of 96 entries holds. Three of the four codes are above
  // zero, so the length is 3 * 32 = 96 samples within audio of 128.
  const auto [audio, audioLengths] = tokenizer->decode(framesWithSemantic({{95, 0, 3, 1}}));
  ASSERT_EQ(audio.shape(), (nd::Shape{1, 4 * 32}));
  EXPECT_EQ(audioLengths.toVector<std::int64_t>(), std::vector<std::int64_t>{96});
  for (const float s : audio.toVector<float>()) {
    ASSERT_TRUE(s >= -1.0f && s <= 1.0f) << s;
  }
  // Chunked decoding of the loaded codec agrees with one pass.
  const Array codes = codec_test::randomCodes(1, 16, 6, 96, 64);
  // A chunk size of 6 takes the clip in one go, while 2 splits it. The small tolerance allows for
  // rounding but not for a seam at the chunk borders.
  EXPECT_LE(codec_test::maxDifference(tokenizer->decoder->forward(codes, 2),
                                      tokenizer->decoder->forward(codes, 6)),
            1e-5f);
}

TEST_F(StoredCodec, RefusesFoldersThatDoNotHoldThisCodec) {
  const std::filesystem::path weights = codecFolder() / "model.safetensors";
  const nd::ArrayMap stored = nd::loadSafetensors(weights);
  // Starts from the tensors read before any damage and changes a copy, so the changes of one case
  // do not pile up in the next.
  const auto rewrite = [&](const std::function<void(nd::ArrayMap &)> &change) {
    nd::ArrayMap changed = stored;
    change(changed);
    nd::saveSafetensors(weights, changed);
  };
  struct Case {
    std::string what;
    std::function<void()> damage;
    std::function<void()> load;
  };
  const auto load = [&] { Qwen3TTSSpeechTokenizer::load(codecFolder()); };
  const auto expectUpdateError = [&] { EXPECT_THROW(load(), nn::UpdateError); };
  // The error tells what went wrong. Tensors that are missing, misshapen or unknown end in
  // nn::UpdateError, and so does an absent weights file. A weights file that cannot be parsed
  // gives SafetensorsError, a configuration without a decoder ConfigurationError, and an absent
  // configuration the filesystem's own error.
  const std::vector<Case> cases = {
      {"a missing kernel",
       [&] { rewrite([](nd::ArrayMap &w) { w.erase("decoder.decoder.6.conv.weight"); }); },
       expectUpdateError},
      {"a codebook without its usage",
       [&] {
         rewrite([](nd::ArrayMap &w) {
           w.erase("decoder.quantizer.rvq_rest.vq.layers.2._codebook.cluster_usage");
         });
       },
       expectUpdateError},
      {"a kernel of another shape",
       [&] {
         rewrite([](nd::ArrayMap &w) {
           w["decoder.pre_conv.conv.weight"] = nd::zeros({32, 16, 5});
         });
       },
       expectUpdateError},
      {"a tensor the codec does not have",
       [&] { rewrite([](nd::ArrayMap &w) { w["decoder.extra.weight"] = nd::zeros({2}); }); },
       expectUpdateError},
      {"no weights at all", [&] { std::filesystem::remove(weights); }, expectUpdateError},
      {"a damaged weights file",
       [&] { std::ofstream(weights, std::ios::binary | std::ios::trunc) << "not safetensors"; },
       [&] { EXPECT_THROW(load(), nd::SafetensorsError); }},
      {"no decoder section",
       [&] { std::ofstream(codecFolder() / "config.json", std::ios::trunc) << "{}"; },
       [&] { EXPECT_THROW(load(), qwen3tts::ConfigurationError); }},
      {"no configuration", [&] { std::filesystem::remove(codecFolder() / "config.json"); },
       [&] { EXPECT_THROW(load(), std::filesystem::filesystem_error); }},
  };
  for (const Case &c : cases) {
    // Several cases share expectUpdateError, so the failing line alone would not say which one it
    // was.
    SCOPED_TRACE(c.what);
    // The order matters: restore() undoes the previous case, then the damage is done, then loading
    // is tried.
    restore();
    c.damage();
    c.load();
  }
}

std::shared_ptr<qwen3tts::Qwen3TTSModel> loadQuietly(const std::filesystem::path &folder) {
  // GoogleTest allows one capture of stdout at a time, so it has to be ended on both paths below;
  // left open after an exception, it would break the next call.
  testing::internal::CaptureStdout(); // the token map's notice
  try {
    auto model = qwen3tts::Qwen3TTSModel::fromPretrained(folder);
    testing::internal::GetCapturedStdout();
    return model;
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
}

TEST(Qwen3TTSModelCodec, AModelFolderLoadsItsCodecAndGenerationDecodesThroughIt) {
  const TemporaryFolder folder;
  testmodels::writeTestModelFolder(folder.path(), {});
  // A model folder without a codec still loads and leaves the tokenizer empty.
  EXPECT_FALSE(loadQuietly(folder.path())->speechTokenizer);

  testmodels::writeTestCodec(folder.path(), testmodels::smallCodecConfig(), 3);
  const auto model = loadQuietly(folder.path());
  ASSERT_TRUE(model->speechTokenizer);
  EXPECT_FALSE(model->supportsVoiceCloning()); // the codec has no encoder

  // The decoding callback keeps its own share of the codec. It holds decoded by reference, so that
  // vector must outlive the generator.
  const auto codec = model->speechTokenizer;
  std::vector<double> decoded;
  const qwen3tts::Qwen3TTSGenerator generator(
      *model, [codec, &decoded](const Array &codes, const qwen3tts::DecodeProgress &progress) {
        const auto audio = codec->decode(codes, [&](double share) {
          decoded.push_back(share);
          // The caller's progress function may be empty, and calling an empty std::function
          // throws.
          if (progress) {
            progress(share);
          }
        });
        return qwen3tts::DecodedSpeech{audio.audio, audio.audioLengths};
      });
  const Array wave = generator.generateVoiceDesign("Hello there.", "auto", std::nullopt, {}, 6, {});
  ASSERT_GT(wave.size(), 0);
  // The codec makes 32 samples per frame, so the length has to be a whole number of frames.
  EXPECT_EQ(wave.size() % 32, 0);
  EXPECT_EQ(decoded, std::vector<double>{1.0}); // a few frames: one chunk
  for (const float s : wave.toVector<float>()) {
    ASSERT_TRUE(s >= -1.0f && s <= 1.0f) << s;
  }

  // A damaged codec fails the whole load with the codec's error.
  std::filesystem::remove(folder.path() / "speech_tokenizer" / "model.safetensors");
  EXPECT_THROW(loadQuietly(folder.path()), nn::UpdateError);
}

} // namespace
