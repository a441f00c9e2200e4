/*
 * Checks the path from waveform to codec codes, first by stages (convolutions, transformer, split
 * residual quantizer), then through a codec loaded from disk. Audio enters as batch, channel,
 * samples and leaves as batch, codebook, frame, where a started frame counts as a whole one.
 * Codebooks are initialised after their weights are set, because encoding reads vectors derived
 * from the stored sums and usages. The last group writes small codec folders, some deliberately
 * damaged, and checks strict loading, refused audio and the link to voice cloning.
 */
#include "Array/Ops.h"
#include "CodecTestSupport.h"
#include "NN/Module.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Models/ConfigurationError.h"
#include "Qwen3TTS/Models/EncoderSplitResidualVectorQuantizer.h"
#include "Qwen3TTS/Models/EncoderTransformer.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizer.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizerEncoder.h"
#include "Qwen3TTS/Models/SeanetEncoder.h"
#include "tests/Support/TemporaryFolder.h"
#include "tools/TestModels/TestCodec.h"
#include "tools/TestModels/TestModelFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using nd::Array;
using qwen3tts::Qwen3TTSSpeechTokenizer;
using qwen3tts::Qwen3TTSSpeechTokenizerEncoder;
using qwen3tts::Qwen3TTSTokenizerEncoderConfig;
using qwen3tts::StreamableConv1d;
namespace testmodels = talvoro::testmodels;

// The default rates (1920 samples per frame) with few channels, fast under the sanitizers.
Qwen3TTSTokenizerEncoderConfig narrowEncoderConfig() {
  Qwen3TTSTokenizerEncoderConfig config;
  config.codebookDim = 4;
  // Codes must therefore stay below 16, which a later test checks.
  config.codebookSize = 16;
  config.hiddenSize = 8;
  config.intermediateSize = 16;
  config.numAttentionHeads = 2;
  config.numKeyValueHeads = 1;
  config.numFilters = 2;
  config.numHiddenLayers = 2;
  // One more than the 16 codebooks that encode returns, so the tests also show that the surplus
  // quantizer adds no codebook to the result.
  config.numQuantizers = 17;
  return config;
}

std::shared_ptr<Qwen3TTSSpeechTokenizerEncoder>
randomEncoder(const Qwen3TTSTokenizerEncoderConfig &config, std::uint64_t seed = 5) {
  auto encoder =
      codec_test::withRandomWeights(std::make_shared<Qwen3TTSSpeechTokenizerEncoder>(config), seed);
  // Must follow the weights: the code vectors are derived from them, and without this step every
  // code would be 0.
  encoder->initializeCodebooks();
  return encoder;
}

Array clip(std::int64_t samples, float seed = 1.0f) {
  // One batch row and one channel, the layout that encode accepts; different seeds serve as
  // different clips.
  return nd::multiply(codec_test::signal({1, 1, samples}, seed), nd::Array(0.5f));
}

std::vector<std::uint32_t> codesOf(const Array &codes) {
  return codes.toVector<std::uint32_t>();
}

TEST(SeanetEncoder, PadsEachConvolutionToFillItsLastStride) {
  struct Case {
    std::int64_t ksize, stride, dilation;
    bool causal;
    std::int64_t length, before, after, steps;
  };
  // A causal convolution pads (ksize - 1) * dilation + 1 - stride steps in front, then enough
  // behind to complete the last stride. For kernel 8, stride 4 and length 10 that is 4 in front;
  // three windows span 8 + 2 * 4 = 16 steps, so 2 more go behind. At length 12 the 16 are already
  // there and nothing is added.
  const std::vector<Case> cases = {
      {7, 1, 1, true, 1, 6, 0, 1}, // the first convolution: 6 zeros before, none after
      {7, 1, 1, true, 500, 6, 0, 500},
      {8, 4, 1, true, 10, 4, 2, 3}, // a first-stage downsampling
      {8, 4, 1, true, 12, 4, 0, 3},
      {6, 1, 1, false, 10, 3, 2, 10}, // split pads, the larger half first
      {3, 1, 2, false, 10, 2, 2, 10},
      {4, 2, 1, true, 5, 2, 1, 3}, // the codec's downsample on an odd count
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "kernel " << c.ksize << " stride " << c.stride
                                    << " dilation " << c.dilation << " length " << c.length);
    const auto conv = codec_test::withRandomWeights(std::make_shared<StreamableConv1d>(
        2, 3, c.ksize, c.stride, c.dilation, true, c.causal, "constant"));
    EXPECT_EQ(conv->padding(c.length), std::make_pair(c.before, c.after));
    // The convolutions take channels last, unlike the audio given to encode, which has its channel
    // axis before the samples.
    EXPECT_EQ(conv->forward(nd::ones({1, c.length, 2})).shape(), (nd::Shape{1, c.steps, 3}));
  }
}

TEST(SeanetEncoder, EdgePaddingRepeatsTheEndStepsWhereConstantPaddingWritesZeros) {
  // Kernel 3 over a split pad of one step each side; the kernel reads only its first tap, so
  // output step 0 shows the step before the sequence.
  const Array x = nd::reshape(nd::array<float>({5, 6, 7, 8}), {1, 4, 1});
  for (const auto &[mode, first] :
       std::vector<std::pair<std::string, float>>{{"constant", 0.0f}, {"edge", 5.0f}}) {
    const auto conv = std::make_shared<StreamableConv1d>(1, 1, 3, 1, 1, true, false, mode);
    // Weights are laid out as output channel, kernel tap, input channel. A 1 on the first tap
    // alone shifts the sequence by one step: the pad comes out first, then 5, 6, 7, while 8 only
    // ever meets taps of weight 0.
    conv->update({{"conv.conv.weight", nd::reshape(nd::array<float>({1, 0, 0}), {1, 3, 1})},
                  {"conv.conv.bias", nd::zeros({1})}});
    EXPECT_EQ(conv->forward(x).toVector<float>(), (std::vector<float>{first, 5, 6, 7})) << mode;
  }
}

TEST(SeanetEncoder, GivesOneFramePerProductOfRatiosSamples) {
  const auto seanet = codec_test::withRandomWeights(std::make_shared<qwen3tts::SeanetEncoder>(
      qwen3tts::SeanetEncoderConfig::from(narrowEncoderConfig())));
  // A frame takes 960 samples here, half of the full encoder's 1920, whose downsampling follows
  // later. 960 samples give one frame and 961 start a second.
  for (const auto &[samples, frames] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {24000, 25}, {960, 1}, {961, 2}, {1, 1}, {288000, 300}}) {
    EXPECT_EQ(seanet->forward(nd::ones({1, samples, 1})).shape(), (nd::Shape{1, frames, 8}))
        << samples << " samples";
  }
}

TEST(SeanetEncoder, BuildsTheConfiguredSkipsAndCausality) {
  Qwen3TTSTokenizerEncoderConfig config = narrowEncoderConfig();
  config.useConvShortcut = true;
  config.useCausalConv = false;
  const qwen3tts::SeanetEncoder seanet(qwen3tts::SeanetEncoderConfig::from(config));
  const nd::ArrayMap parameters = seanet.parameters();
  // Each of the four stages gains one shortcut with a weight and a bias, which makes the 8 extra
  // arrays.
  EXPECT_EQ(parameters.size(), 28u + 8u);
  for (std::int64_t i = 0; i < 4; ++i) {
    const std::string key = "layers." + std::to_string(i) + ".residuals.0.shortcut.conv.conv.";
    // Channels start at numFilters and double per stage: 2, 4, 8, 16. The shortcut has kernel 1
    // and keeps the channel count, so its output can be added to the block's.
    const std::int64_t d = 2 << i;
    EXPECT_EQ(parameters.at(key + "weight").shape(), (nd::Shape{d, 1, d}));
    EXPECT_EQ(parameters.at(key + "bias").shape(), (nd::Shape{d}));
    // Only the strided convolutions stay causal.
    const auto &layer = (*seanet.layers)[static_cast<std::size_t>(i)];
    EXPECT_TRUE(layer.downsample->causal);
    EXPECT_FALSE((*layer.residuals)[0].shortcut->causal);
    EXPECT_FALSE((*(*layer.residuals)[0].block)[0].causal);
  }
  EXPECT_FALSE(seanet.initConv1d->causal);
  EXPECT_FALSE(seanet.finalConv1d->causal);

  // Without the option the shortcut's arrays do not exist at all, which is why strict loading can
  // refuse a file that holds them.
  const qwen3tts::SeanetEncoder plain(qwen3tts::SeanetEncoderConfig::from(narrowEncoderConfig()));
  EXPECT_EQ(plain.parameters().size(), 28u);
  EXPECT_EQ(plain.parameters().count("layers.0.residuals.0.shortcut.conv.conv.weight"), 0u);
}

TEST(CodecEncoder, TheDefaultCodecHoldsItsArraysAndGivesOneFramePer1920Samples) {
  // Unloaded, every weight and codebook is zero, so every code is 0.
  const Qwen3TTSSpeechTokenizerEncoder encoder{Qwen3TTSTokenizerEncoderConfig{}};
  const nd::ArrayMap parameters = encoder.parameters();
  EXPECT_EQ(parameters.size(), 193u);
  EXPECT_EQ(parameters.at("downsample.conv.conv.conv.weight").shape(), (nd::Shape{512, 4, 512}));
  // Index 30 shows that the second part keeps at least 31 layers, although encode below returns
  // only 16 codebooks in total.
  EXPECT_EQ(parameters.at("quantizer.rvq_rest.vq.layers.30.codebook.embeddingSum").shape(),
            (nd::Shape{2048, 256}));
  const Array codes = encoder.encode(clip(24000));
  // 24000 / 1920 = 12.5, and the half frame counts, giving 13.
  ASSERT_EQ(codes.shape(), (nd::Shape{1, 16, 13}));
  EXPECT_EQ(codes.dtype(), nd::DType::uint32);
  EXPECT_EQ(codesOf(codes), std::vector<std::uint32_t>(16 * 13, 0));
}

TEST(CodecEncoder, GivesOneFramePerStartedFrameOfSamples) {
  const auto encoder = randomEncoder(narrowEncoderConfig());
  // Pairs of samples and frames: 288000 is exactly 150 frames, 1921 is one sample into a second
  // frame, and a single sample still gives one.
  for (const auto &[samples, frames] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {24000, 13}, {288000, 150}, {1920, 1}, {1921, 2}, {1, 1}}) {
    EXPECT_EQ(encoder->encode(clip(samples)).shape(), (nd::Shape{1, 16, frames}))
        << samples << " samples";
  }
  // Batch rows are encoded independently.
  const Array two = nd::concatenate({clip(4000, 1.0f), clip(4000, 2.0f)}, 0);
  const Array both = encoder->encode(two);
  // The second row must get the codes its clip gets alone, so nothing may leak between rows, in
  // the attention or in the padding.
  EXPECT_EQ(codesOf(nd::slice(both, 0, 1, 2)), codesOf(encoder->encode(clip(4000, 2.0f))));
}

TEST(CodecEncoder, TheCodesOfAClipsStartAreTheFirstFramesOfItsCodes) {
  struct Case {
    std::string name;
    std::shared_ptr<Qwen3TTSSpeechTokenizerEncoder> encoder;
    std::int64_t samplesPerFrame;
    std::int64_t frames;
    std::vector<std::int64_t> prefixes;
  };
  const std::vector<Case> cases = {
      {"default rates", randomEncoder(narrowEncoderConfig()), 1920, 20, {1, 2, 9, 14}},
      {"small codec",
       randomEncoder(testmodels::smallCodecEncoderConfig()),
       32,
       40,
       {1, 3, 9, 25, 39}},
  };
  for (const Case &c : cases) {
    // One sample past the last whole frame: the clip's end is padded, its start is not.
    const Array audio = clip(c.samplesPerFrame * c.frames + 1, 3.0f);
    const Array whole = c.encoder->encode(audio);
    // The extra sample starts a frame of its own: 1920 * 20 + 1 samples give 21 frames.
    ASSERT_EQ(whole.shape(2), c.frames + 1);
    for (const std::int64_t n : c.prefixes) {
      SCOPED_TRACE(c.name + ", " + std::to_string(n) + " frames");
      // The prefix ends on a frame boundary. A partial frame would be padded, and its last codes
      // could then differ from those of the longer clip.
      const Array start = c.encoder->encode(nd::slice(audio, 2, 0, c.samplesPerFrame * n));
      EXPECT_EQ(codesOf(start), codesOf(nd::slice(whole, 2, 0, n)));
    }
  }
}

// Setting weights does not refresh the derived code vectors. The codes stay 0 until then, as they
// do when all vectors are alike and the tie goes to the lowest index.
TEST(CodecEncoder, EveryCodeIs0UntilTheCodebooksAreInitialised) {
  const auto encoder = codec_test::withRandomWeights(
      std::make_shared<Qwen3TTSSpeechTokenizerEncoder>(narrowEncoderConfig()));
  const Array audio = clip(9600);
  // 9600 samples are exactly 5 frames of 1920, each with 16 codes.
  EXPECT_EQ(codesOf(encoder->encode(audio)), std::vector<std::uint32_t>(16 * 5, 0));
  encoder->initializeCodebooks();
  const std::vector<std::uint32_t> codes = codesOf(encoder->encode(audio));
  EXPECT_NE(codes, std::vector<std::uint32_t>(16 * 5, 0));
  for (const std::uint32_t code : codes) {
    ASSERT_LT(code, 16u);
  }
}

TEST(CodecEncoder, EachCallStartsAfresh) {
  const auto encoder = randomEncoder(testmodels::smallCodecEncoderConfig());
  const Array first = clip(32 * 12, 1.0f);
  const std::vector<std::uint32_t> codes = codesOf(encoder->encode(first));
  // A clip of another content and length runs in between and its codes are dropped; any cache or
  // convolution state kept from it would show in the next result.
  encoder->encode(clip(32 * 7, 2.0f));
  EXPECT_EQ(codesOf(encoder->encode(first)), codes);
}

TEST(EncoderTransformer, EveryFrameSeesAllEarlierFramesAndNoLaterOne) {
  Qwen3TTSTokenizerEncoderConfig config = narrowEncoderConfig();
  // One layer only: with a window, a second layer would pass on what the first had gathered from
  // further back and so hide the limit.
  config.numHiddenLayers = 1;
  const auto transformer =
      codec_test::withRandomWeights(std::make_shared<qwen3tts::EncoderTransformer>(
          qwen3tts::EncoderTransformerConfig::from(config)));
  const auto run = [&](const Array &x) {
    // The caches are handed to forward by reference and belong to one sequence, so each run makes
    // its own.
    qwen3tts::EncoderCaches caches = transformer->makeCache();
    return transformer->forward(x, caches);
  };
  // 300 frames: past the checkpoint's window of 250, which is not applied.
  const Array x = codec_test::signal({1, 300, 8});
  // Not a constant shift, which the layer norm would remove.
  const Array changed =
      nd::concatenate({nd::add(nd::slice(x, 1, 0, 1), codec_test::signal({1, 1, 8}, 5.0f)),
                       nd::slice(x, 1, 1, 300)},
                      1);
  const Array y = run(x);
  const Array z = run(changed);
  // Frame 299 lies 299 steps after the changed frame 0, so a window of 250 would leave it
  // unaffected and fail this check.
  EXPECT_GT(codec_test::maxDifference(nd::slice(y, 1, 299, 300), nd::slice(z, 1, 299, 300)), 0.0f);
  const Array late = nd::concatenate(
      {nd::slice(x, 1, 0, 150), nd::add(nd::slice(x, 1, 150, 300), nd::Array(1.0f))}, 1);
  // The last 150 frames change, and the first 150 must match to the bit.
  EXPECT_EQ(codec_test::maxDifference(nd::slice(y, 1, 0, 150), nd::slice(run(late), 1, 0, 150)),
            0.0f);
}

// A codebook of vectors in 2 dimensions; usage 1 except where given.
std::shared_ptr<qwen3tts::EncoderEuclideanCodebook> codebookOf(const std::vector<float> &vectors,
                                                               std::vector<float> usage = {}) {
  // The vectors arrive flat, two numbers for each row; eight numbers make four code vectors.
  const auto rows = static_cast<std::int64_t>(vectors.size() / 2);
  if (usage.empty()) {
    usage.assign(static_cast<std::size_t>(rows), 1.0f);
  }
  auto codebook = std::make_shared<qwen3tts::EncoderEuclideanCodebook>(2, rows);
  codebook->update({{"embeddingSum", nd::array(vectors, {rows, 2})},
                    {"clusterUsage", nd::array(usage, {rows})}});
  // Derives the code vectors from the sums and usages just set, so it has to come after update.
  codebook->updateInPlace();
  return codebook;
}

TEST(EncoderEuclideanCodebook, PicksTheNearestCodeVectorAndTheLowerIndexOnATie) {
  // Code vectors 0 to 3 are (0, 0), (4, 0), (0, 4) and (-4, 0).
  const auto codebook = codebookOf({0, 0, 4, 0, 0, 4, -4, 0});
  struct Case {
    std::vector<float> frame;
    std::uint32_t code;
  };
  // For (-3, 0.5) the squared distance is 1.25 to vector 3 and 9.25 to vector 0, so 3 wins. For
  // (2, 2) it is 8 to each of vectors 0, 1 and 2, and the lowest index is taken.
  const std::vector<Case> cases = {
      {{4, 0}, 1},     // exactly code vector 1
      {{0, 4}, 2},     //
      {{-3, 0.5f}, 3}, //
      {{2, 0}, 0},     // halfway between 0 and 1
      {{2, 2}, 0},     // as far from 0, 1 and 2
      {{-2, 0}, 0},    // halfway between 0 and 3
  };
  for (const Case &c : cases) {
    EXPECT_EQ(codebook->encode(nd::array(c.frame, {1, 1, 2})).toVector<std::uint32_t>(),
              std::vector<std::uint32_t>{c.code})
        << c.frame[0] << ", " << c.frame[1];
  }
  // Usage divides the sums row by row; an unused row divides by 1e-5.
  const auto used = codebookOf({2, 4, 1e-5f, -2e-5f}, {2, 0});
  // Row 0 is (2, 4) / 2 = (1, 2). Row 1 has usage 0, so its sums are divided by 1e-5 instead,
  // giving (1, -2) and no division by zero.
  EXPECT_EQ(used->embedding().toVector<float>(), (std::vector<float>{1, 2, 1, -2}));
}

TEST(EncoderSplitResidualVectorQuantizer, BothPartsQuantizeTheLatentItselfAndCarryTheirResidual) {
  // Three quantizers over codebooks of four vectors: one in the first part and two in the rest, as
  // the layer keys below show.
  qwen3tts::EncoderSplitResidualVectorQuantizer quantizer(2, 2, 2, 3, 4);
  // Projections of kernel 1 that pass the latent through unchanged, so the expected codes can be
  // worked out by hand.
  const Array identity = nd::reshape(nd::array<float>({1, 0, 0, 1}), {2, 1, 2});
  // Each layer gets the same vectors: (0, 0), (8, 0), (1, 1) and (0, 8).
  const std::vector<float> vectors = {0, 0, 8, 0, 1, 1, 0, 8};
  nd::ArrayMap weights;
  for (const std::string part : {"rvq_first", "rvq_rest"}) {
    weights["quantizer." + part + ".input_proj.weight"] = identity;
    weights["quantizer." + part + ".output_proj.weight"] = identity;
  }
  for (const std::string layer :
       {"rvq_first.vq.layers.0", "rvq_rest.vq.layers.0", "rvq_rest.vq.layers.1"}) {
    weights["quantizer." + layer + ".codebook.embeddingSum"] = nd::array(vectors, {4, 2});
    weights["quantizer." + layer + ".codebook.clusterUsage"] = nd::ones({4});
  }
  nd::ArrayMap unprefixed;
  for (const auto &[key, value] : weights) {
    // The quantizer is updated directly here, not through an encoder that owns it, so its keys
    // must be relative to itself.
    unprefixed[key.substr(std::string("quantizer.").size())] = value;
  }
  quantizer.update(unprefixed);
  quantizer.initializeCodebooks();
  // (9, 1): nearest 1 = (8, 0); the rest starts again from (9, 1), not from the residual (1, 1),
  // so its first code is 1 too and its second code quantizes (1, 1).
  const Array codes = quantizer.encode(nd::array<float>({9, 1}, {1, 1, 2}));
  ASSERT_EQ(codes.shape(), (nd::Shape{1, 3, 1}));
  // One code from the first part, then two from the rest. Had the rest started from the residual
  // (1, 1), it would have chosen 2 and then 0 for the remaining (0, 0), giving 1, 2, 0.
  EXPECT_EQ(codes.toVector<std::uint32_t>(), (std::vector<std::uint32_t>{1, 1, 2}));

  // With a single quantizer the rest has no layers, and encode must still work, returning just the
  // first part's codebook.
  qwen3tts::EncoderSplitResidualVectorQuantizer semanticOnly(2, 2, 2, 1, 4);
  EXPECT_EQ(semanticOnly.rvqRest->vq->layers->size(), 0u);
  EXPECT_EQ(semanticOnly.encode(nd::zeros({1, 3, 2})).shape(), (nd::Shape{1, 1, 3}));
}

// A codec folder in the training layout with the small codec's encoder.
qwen3tts::Qwen3TTSTokenizerConfig codecWithEncoder() {
  qwen3tts::Qwen3TTSTokenizerConfig config = testmodels::smallCodecConfig();
  // The small codec has an encoder only when this is set; the test of a codec without one uses the
  // plain configuration.
  config.encoderConfig = testmodels::smallCodecEncoderConfig();
  return config;
}

void writeDamagedCodec(const std::filesystem::path &folder,
                       const std::function<void(nd::ArrayMap &)> &damage) {
  // Starts from a complete codec and alters only the stored arrays, so a refusal can come from
  // nothing but the given damage.
  testmodels::writeTestCodec(folder, codecWithEncoder(), 13);
  const std::filesystem::path weights = folder / "speech_tokenizer" / "model.safetensors";
  nd::ArrayMap stored = nd::loadSafetensors(weights);
  damage(stored);
  nd::saveSafetensors(weights, stored);
}

TEST(SpeechTokenizerEncoding, AStoredCodecWithAnEncoderLoadsStrictlyAndEncodes) {
  const TemporaryFolder folder;
  testmodels::writeTestCodec(folder.path(), codecWithEncoder(), 13);
  const auto tokenizer = Qwen3TTSSpeechTokenizer::load(folder.path() / "speech_tokenizer");
  ASSERT_TRUE(tokenizer->hasEncoder());
  // 325 samples are ten whole frames of 32 and a started one, hence 11.
  const Array codes = tokenizer->encode(clip(32 * 10 + 5));
  ASSERT_EQ(codes.shape(), (nd::Shape{1, 16, 11}));
  const std::vector<std::uint32_t> values = codesOf(codes);
  // Initialised by the load: the codes vary, within their codebooks.
  EXPECT_NE(values, std::vector<std::uint32_t>(values.size(), values[0]));
  for (const std::uint32_t code : values) {
    ASSERT_LT(code, 64u);
  }
  // The codes decode.
  EXPECT_EQ(tokenizer->decode(nd::transpose(codes, {0, 2, 1})).audio.shape(),
            (nd::Shape{1, 11 * 32}));
}

TEST(SpeechTokenizerEncoding, RefusesEncoderWeightsThatDoNotFit) {
  // One array too few and one too many: strict loading must refuse both with the same error type.
  const std::vector<std::pair<std::string, std::function<void(nd::ArrayMap &)>>> cases = {
      {"a missing codebook sum",
       [](nd::ArrayMap &w) {
         // Keys here are those of the stored file, which differ from the module's own parameter
         // names, such as embed_sum for embeddingSum.
         w.erase(
             "encoder.quantizer.acoustic_residual_vector_quantizer.layers.3.codebook.embed_sum");
       }},
      {"a shortcut the configuration has not",
       [](nd::ArrayMap &w) {
         w["encoder.encoder.layers.1.shortcut.conv.weight"] = nd::zeros({4, 4, 1});
       }},
  };
  for (const auto &[what, damage] : cases) {
    SCOPED_TRACE(what);
    const TemporaryFolder folder;
    writeDamagedCodec(folder.path(), damage);
    EXPECT_THROW(Qwen3TTSSpeechTokenizer::load(folder.path() / "speech_tokenizer"),
                 nn::UpdateError);
  }
}

TEST(SpeechTokenizerEncoding, RefusesEncoderWeightsWithALayerTheConfigurationHasNot) {
  const TemporaryFolder folder;
  writeDamagedCodec(folder.path(), [](nd::ArrayMap &w) {
    // Layers count from 0, so one array under index 2 is enough for the file to hold 3 layers
    // against the configured 2. This is reported as a configuration error naming the setting, not
    // as a plain misfit of arrays.
    w["encoder.encoder_transformer.layers.2.mlp.fc1.weight"] = nd::zeros({64, 32});
  });
  try {
    Qwen3TTSSpeechTokenizer::load(folder.path() / "speech_tokenizer");
    ADD_FAILURE() << "the codec loaded";
  } catch (const qwen3tts::ConfigurationError &error) {
    // Only the beginning is compared, which leaves the rest of the message free to change.
    EXPECT_TRUE(std::string_view(error.what())
                    .starts_with("encoder_config.num_hidden_layers: 2, but the weights hold 3"))
        << error.what();
  }
}

TEST(SpeechTokenizerEncoding, RefusesAudioItCannotEncode) {
  // Built from the configuration alone with no weights loaded, since these refusals concern only
  // the shape and type of the audio.
  const qwen3tts::Qwen3TTSSpeechTokenizer tokenizer(codecWithEncoder());
  // Each entry breaks one condition: at least one batch row, three axes, exactly one channel, at
  // least one sample, and floating-point values.
  const std::vector<std::pair<std::string, Array>> cases = {
      {"no samples", nd::zeros({1, 1, 0})},
      {"no batch rows", nd::zeros({0, 1, 100})},
      {"no channel axis", nd::zeros({1, 100})},
      {"two channels", nd::zeros({1, 2, 100})},
      {"integer samples", nd::zeros({1, 1, 100}, nd::DType::int32)},
  };
  for (const auto &[what, audio] : cases) {
    try {
      tokenizer.encode(audio);
      ADD_FAILURE() << what << " encoded";
    } catch (const qwen3tts::AudioGenerationError &error) {
      // The kind marks the fault as the caller's input. An exception of another type would pass
      // the handler by and fail the test.
      EXPECT_EQ(error.kind(), qwen3tts::AudioGenerationError::Kind::invalidInput) << what;
    }
  }
}

TEST(SpeechTokenizerEncoding, ACodecWithoutAnEncoderRefusesToEncode) {
  Qwen3TTSSpeechTokenizer tokenizer(testmodels::smallCodecConfig());
  EXPECT_FALSE(tokenizer.hasEncoder());
  tokenizer.initializeEncoderCodebooks(); // nothing to do
  try {
    tokenizer.encode(clip(320));
    ADD_FAILURE() << "encoded without an encoder";
  } catch (const qwen3tts::Qwen3TTSSpeechTokenizerError &error) {
    // A missing encoder has its own error type and kind, so callers can tell it from audio that
    // was refused.
    EXPECT_EQ(error.kind(), qwen3tts::Qwen3TTSSpeechTokenizerError::Kind::encoderNotAvailable);
    // The whole text is compared, so rewording the message means changing this test too.
    EXPECT_EQ(std::string(error.what()),
              "Speech tokenizer encoder is not available for the loaded model. Voice cloning "
              "(ICL mode) requires speech tokenizer encoder weights.");
  }
}

TEST(SpeechTokenizerEncoding, ABaseModelWhoseCodecHasAnEncoderSupportsVoiceCloning) {
  const TemporaryFolder folder;
  testmodels::writeTestModelFolder(folder.path(), {});
  // Written after the model folder, so that the codec in it is the one with an encoder, on which
  // support for voice cloning is tested below.
  testmodels::writeTestCodec(folder.path(), codecWithEncoder(), 3);
  testing::internal::CaptureStdout(); // loading notices
  const auto model = qwen3tts::Qwen3TTSModel::fromPretrained(folder.path());
  // Ends the capture and discards the text. GoogleTest allows one standard output capture at a
  // time, so it must be closed before another can begin.
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(model->speechTokenizer);
  EXPECT_TRUE(model->speechTokenizer->hasEncoder());
  EXPECT_EQ(model->ttsModelType(), "base");
  EXPECT_TRUE(model->supportsVoiceCloning());
}

} // namespace
