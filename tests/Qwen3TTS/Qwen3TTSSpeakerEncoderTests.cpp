/*
 * Checks the speaker encoder from its parameter tree up to the embedding made from raw audio. Most
 * tests use a small encoder with reproducible random weights, so they compare shapes, relations
 * between outputs and refusals, not known embeddings. Two building blocks, the time-delay
 * convolution and the statistics pooling, are tested alone with inputs whose results can be worked
 * out by hand. The last tests go through extractSpeakerEmbedding, which checks its input before
 * the encoder runs and reports refusals as AudioGenerationError.
 */
#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Models/ConfigurationError.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeakerEncoder.h"
#include "tools/TestModels/TestCheckpoint.h"
#include "tools/TestModels/TestSpeakerEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nd::Array;
using qwen3tts::AttentiveStatisticsPooling;
using qwen3tts::AudioGenerationError;
using qwen3tts::Qwen3TTSSpeakerEncoder;
using qwen3tts::Qwen3TTSSpeakerEncoderConfig;
using qwen3tts::TimeDelayNetBlock;
using talvoro::testmodels::randomTensor;
using talvoro::testmodels::smallSpeakerEncoderConfig;
using talvoro::testmodels::speakerEncoderWeights;

// Shared by weights and clips; tensors of the same shape are told apart by the name passed to
// randomTensor.
constexpr std::uint64_t seed = 20240612;
// Must equal encDim in smallSpeakerEncoderConfig(); the sanitising test compares the two.
constexpr std::int64_t smallEncDim = 32;

// Weights and encoder come from the same configuration, so the keys and shapes match in update().
// Each call builds a separate encoder with equal weights.
std::shared_ptr<Qwen3TTSSpeakerEncoder> loadedEncoder() {
  auto encoder = std::make_shared<Qwen3TTSSpeakerEncoder>(smallSpeakerEncoderConfig());
  encoder->update(speakerEncoderWeights(smallSpeakerEncoderConfig(), seed));
  return encoder;
}

TEST(Qwen3TTSSpeakerEncoder, DefaultTreeHoldsTheCheckpointKeysAndShapes) {
  // Kernels are stored as [output channels, kernel width, input channels]. The joined widths
  // follow from the 512 channels of a block: 1536 is three block outputs side by side, 4608 is
  // three times 1536 for the attention input, and 3072 is the mean and the deviation of 1536
  // channels.
  std::map<std::string, nd::Shape> expected = {
      {"blocks.0.conv", {512, 5, 128}},  {"mfa.conv", {1536, 1, 1536}},
      {"asp.tdnn.conv", {128, 1, 4608}}, {"asp.conv", {1536, 1, 128}},
      {"fc", {1024, 1, 3072}},
  };
  for (const std::string k : {"1", "2", "3"}) {
    const std::string block = "blocks." + k + ".";
    expected[block + "tdnn1.conv"] = {512, 1, 512};
    expected[block + "tdnn2.conv"] = {512, 1, 512};
    expected[block + "se_block.conv1"] = {128, 1, 512};
    expected[block + "se_block.conv2"] = {512, 1, 128};
    // The width 64 is an eighth of 512, yet there are seven convolutions and not eight.
    for (int m = 0; m < 7; ++m) {
      expected[block + "res2net_block.blocks." + std::to_string(m) + ".conv"] = {64, 3, 64};
    }
  }
  std::map<std::string, nd::Shape> actual;
  for (const auto &[key, value] : Qwen3TTSSpeakerEncoder({}).parameters()) {
    actual[key] = value.shape();
  }
  std::map<std::string, nd::Shape> withBiases;
  for (const auto &[key, shape] : expected) {
    withBiases[key + ".weight"] = shape;
    // A bias holds one value per output channel, which is the first axis of the kernel.
    withBiases[key + ".bias"] = {shape[0]};
  }
  // Comparing whole maps makes a missing key, an extra key and a wrong shape fail alike.
  EXPECT_EQ(actual, withBiases);
}

TEST(Qwen3TTSSpeakerEncoder, TestWeightsLoadAsStoredThroughSanitising) {
  nd::ArrayMap prefixed;
  for (const auto &[key, value] : speakerEncoderWeights(smallSpeakerEncoderConfig(), seed)) {
    prefixed["speaker_encoder." + key] = value;
  }
  // Looking the key up with at() throws if sanitising has renamed it, and a kernel whose unequal
  // axes were swapped shows as a changed shape. The test weights must therefore already be in the
  // layout the model uses.
  for (const auto &[key, value] : qwen3tts::Qwen3TTSModel::sanitize(prefixed)) {
    EXPECT_EQ(value.shape(), prefixed.at(key).shape()) << key;
  }
  EXPECT_EQ(loadedEncoder()->config.encDim, smallEncDim);
}

TEST(Qwen3TTSSpeakerEncoder, DefaultEncoderGivesOneEmbeddingPerClip) {
  const Qwen3TTSSpeakerEncoder encoder({});
  EXPECT_EQ(encoder.forward(nd::zeros({1, 281, 128})).shape(), (nd::Shape{1, 1024}));
}

TEST(Qwen3TTSSpeakerEncoder, ClipsOfABatchAreEncodedIndependently) {
  const auto encoder = loadedEncoder();
  const Array a = randomTensor({1, 40, 128}, seed, "a", 3.0f, -4.0f);
  const Array b = randomTensor({1, 40, 128}, seed, "b", 3.0f, -4.0f);
  // The clips are joined along the batch axis, so a normalisation or pooling that mixed rows would
  // move the results away from those of the single clips.
  const Array both = encoder->forward(nd::concatenate({a, b}, 0));
  ASSERT_EQ(both.shape(), (nd::Shape{2, smallEncDim}));
  const std::vector<float> expected[] = {encoder->forward(a).toVector<float>(),
                                         encoder->forward(b).toVector<float>()};
  for (int row = 0; row < 2; ++row) {
    const std::vector<float> got = nd::slice(both, 0, row, row + 1).toVector<float>();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], expected[row][i], 1e-5f) << row << ", " << i;
    }
    for (const float value : got) {
      ASSERT_TRUE(std::isfinite(value));
    }
  }
  // Without this, an encoder that ignored its input would pass the comparison above.
  EXPECT_NE(expected[0], expected[1]);
}

TEST(Qwen3TTSSpeakerEncoder, RefusesFewerFramesThanItsPaddingMirrors) {
  const auto encoder = loadedEncoder();
  // Reflection does not repeat the edge frame, so mirroring 4 frames needs 4 + 1 = 5 of them.
  ASSERT_EQ(encoder->minimumFrames(), 5); // the Res2Net convolution of dilation 4
  EXPECT_EQ(encoder->forward(nd::zeros({1, 5, 128})).shape(), (nd::Shape{1, smallEncDim}));
  EXPECT_THROW(encoder->forward(nd::zeros({1, 4, 128})), std::invalid_argument);
  // Twenty frames are enough here; it is the 64 channels in place of 128 that must be refused.
  EXPECT_THROW(encoder->forward(nd::zeros({1, 20, 64})), std::invalid_argument);
}

TEST(Qwen3TTSSpeakerEncoder, RefusesAConfigurationItCannotBuild) {
  Qwen3TTSSpeakerEncoderConfig config;
  // Only the dilations differ from the defaults, and the refusal has to come from the constructor,
  // before any weights are loaded.
  config.encDilations = {1, 2, 3, 4};
  EXPECT_THROW(Qwen3TTSSpeakerEncoder{config}, qwen3tts::ConfigurationError);
}

TEST(TimeDelayNetBlock, ConvolvesReflectedTimeChannelsFirst) {
  // A kernel that reads only its first tap shows where each output step looks.
  const Array x = nd::array<float>({1, 2, 3, 4}, {1, 1, 4});
  // The padding on either side equals the dilation, which keeps the length at 4. At dilation 2 the
  // kernel spans 5 of the 8 padded values, giving 8 - 4 = 4 outputs, and its first tap reads
  // padded values 0 to 3: 3, 2, 1, 2.
  const struct {
    std::int64_t dilation;
    std::vector<float> expected;
  } cases[] = {
      {1, {2, 1, 2, 3}}, // padded 2 1 2 3 4 3
      {2, {3, 2, 1, 2}}, // padded 3 2 1 2 3 4 3 2
  };
  for (const auto &c : cases) {
    TimeDelayNetBlock block(1, 1, 3, c.dilation);
    block.update({{"conv.weight", nd::array<float>({1, 0, 0}, {1, 3, 1})},
                  {"conv.bias", nd::array<float>({0}, {1})}});
    EXPECT_EQ(block.forward(x).toVector<float>(), c.expected) << c.dilation;
  }
}

TEST(AttentiveStatisticsPooling, ConstantClipGivesItsValueAndTheDeviationFloor) {
  AttentiveStatisticsPooling pooling(2, 3);
  pooling.update({{"tdnn.conv.weight", randomTensor({3, 1, 6}, seed, "t", 1.0f)},
                  {"tdnn.conv.bias", randomTensor({3}, seed, "tb", 1.0f)},
                  {"conv.weight", randomTensor({2, 1, 3}, seed, "c", 1.0f)},
                  {"conv.bias", randomTensor({2}, seed, "cb", 1.0f)}});
  // Both channels hold one value over all 7 steps, so an average whose weights sum to 1 returns
  // that value whatever attention the random kernels produce.
  const Array x = nd::broadcastTo(nd::array<float>({0.5f, -2.0f}, {1, 2, 1}), {1, 2, 7});
  const std::vector<float> result = pooling.forward(x).toVector<float>();
  // Two channels give four numbers, the means first and then the deviations. The deviation floor
  // is the square root of the variance floor: sqrt(1e-12) = 1e-6.
  ASSERT_EQ(result.size(), 4u);
  EXPECT_NEAR(result[0], 0.5f, 1e-6f);
  EXPECT_NEAR(result[1], -2.0f, 1e-6f);
  // The variance is clipped at 1e-12 rather than reaching 0.
  EXPECT_NEAR(result[2], 1e-6f, 1e-7f);
  EXPECT_NEAR(result[3], 1e-6f, 1e-7f);
}

Array speech(std::int64_t samples) {
  return randomTensor({samples}, seed, "speech", 0.5f);
}

TEST(ExtractSpeakerEmbedding, RefusesInTheOrderOfItsChecks) {
  const auto encoder = loadedEncoder();
  constexpr auto invalid = AudioGenerationError::Kind::invalidInput;
  const std::string rate = "Only 24kHz audio is supported for speaker embedding extraction";
  const std::string tooShort = "Audio too short for speaker embedding extraction";
  const struct {
    // A plain pointer, so that a case can pass none; the encoder itself is owned by the shared
    // pointer above, which outlives the table.
    const Qwen3TTSSpeakerEncoder *encoder;
    Array audio;
    std::int64_t sampleRate;
    AudioGenerationError::Kind kind;
    std::string detail;
  } cases[] = {
      // The rate comes first, even without an encoder or with a clip too short.
      {nullptr, speech(24000), 16000, invalid, rate},
      {encoder.get(), speech(100), 16000, invalid, rate},
      {nullptr, speech(100), 24000, AudioGenerationError::Kind::modelNotInitialized,
       "Speaker encoder not available for this model"},
      // No spectrogram frame below 256 samples; fewer than the 5 frames the blocks mirror
      // below 1280.
      {encoder.get(), speech(0), 24000, invalid, tooShort},
      {encoder.get(), speech(255), 24000, invalid, tooShort},
      {encoder.get(), speech(384), 24000, invalid, tooShort},
      {encoder.get(), speech(1279), 24000, invalid, tooShort},
      {encoder.get(), nd::zeros({2, 1279}), 24000, invalid, tooShort},
      {encoder.get(), nd::zeros({1, 1, 24000}), 24000, invalid,
       "Speaker embedding extraction takes audio [samples] or [batch, samples]"},
  };
  for (const auto &c : cases) {
    try {
      qwen3tts::extractSpeakerEmbedding(c.encoder, c.audio, c.sampleRate);
      // Reached only when nothing was thrown. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << c.detail << " not thrown for " << c.audio.size() << " samples";
    } catch (const AudioGenerationError &error) {
      EXPECT_EQ(error.kind(), c.kind) << c.detail;
      EXPECT_EQ(error.detail(), c.detail);
    }
  }
}

TEST(ExtractSpeakerEmbedding, GivesOneEmbeddingPerClip) {
  const auto encoder = loadedEncoder();
  const Array clip = speech(24000);
  const Array embedding = qwen3tts::extractSpeakerEmbedding(encoder.get(), clip, 24000);
  EXPECT_EQ(embedding.shape(), (nd::Shape{1, smallEncDim}));
  // A clip without a batch axis must give exactly the values of the same clip as a batch of one,
  // hence the comparison without a tolerance.
  EXPECT_EQ(embedding.toVector<float>(),
            qwen3tts::extractSpeakerEmbedding(encoder.get(), nd::reshape(clip, {1, 24000}), 24000)
                .toVector<float>());
  // The shortest clip the encoder takes.
  EXPECT_EQ(qwen3tts::extractSpeakerEmbedding(encoder.get(), nd::zeros({2, 1280}), 24000).shape(),
            (nd::Shape{2, smallEncDim}));
}

} // namespace
