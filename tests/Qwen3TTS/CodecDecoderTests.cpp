/*
 * Checks a causal convolutional audio decoder on small, randomly weighted modules: first its
 * building blocks through a shared table of cases, then the whole path from codes to waveform.
 * Each table entry hides its module behind a function of an input and a CausalContext, so the same
 * loops can test that outputs ignore later input and that chunks sharing one context reproduce a
 * single pass. A context belongs to one sequence, so a run that starts over takes a new one. The
 * whole-decoder tests cover length, range, chunking, peak memory and a refused configuration.
 */
#include "Array/Memory.h"
#include "Array/Ops.h"
#include "CodecTestSupport.h"
#include "Qwen3TTS/Models/CausalConv1d.h"
#include "Qwen3TTS/Models/ConfigurationError.h"
#include "Qwen3TTS/Models/MainDecoder.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizerDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using nd::Array;
using qwen3tts::CausalContext;
using qwen3tts::Qwen3TTSSpeechTokenizerDecoder;

using Run = std::function<Array(const Array &, CausalContext &)>;

// The returned function captures the shared pointer by value, so the module lives as long as its
// table entry.
template <class M> Run runner(std::shared_ptr<M> module) {
  module = codec_test::withRandomWeights(module);
  return [module](const Array &x, CausalContext &context) { return module->forward(x, context); };
}

// A causal module, its input channels and how many output steps one input step gives.
struct CausalCase {
  std::string name;
  Run run;
  std::int64_t channels;
  // Output step t * stride is the first that input step t may affect; for the main decoder, 12
  // input steps become 5760.
  std::int64_t stride;
};

std::vector<CausalCase> causalCases() {
  const auto config = codec_test::tinyDecoderConfig();
  using namespace qwen3tts;
  // The dilated convolution reaches (7 - 1) * 3 = 18 steps back, further than the whole 12-step
  // input, so each chunk boundary depends on carried context.
  return {
      {"dilated convolution", runner(std::make_shared<CausalConv1d>(4, 6, 7, 3)), 4, 1},
      {"depthwise convolution", runner(std::make_shared<CausalConv1d>(6, 6, 7, 1, 6)), 6, 1},
      {"kernel-1 convolution", runner(std::make_shared<CausalConv1d>(6, 5, 1)), 6, 1},
      {"transposed, kernel twice the stride",
       runner(std::make_shared<CausalTransposeConv1d>(4, 3, 6, 3)), 4, 3},
      {"transposed, kernel equal to the stride",
       runner(std::make_shared<CausalTransposeConv1d>(4, 4, 2, 2)), 4, 2},
      {"ConvNeXt block", runner(std::make_shared<ConvNeXtBlock>(8)), 8, 1},
      {"residual unit", runner(std::make_shared<DecoderResidualUnit>(4, 9)), 4, 1},
      {"decoder block", runner(std::make_shared<DecoderBlock>(config, 1)), 32, 5},
      {"upsample stage", runner(std::make_shared<DecoderUpsampleStage>(16, 2)), 16, 2},
      {"main decoder", runner(std::make_shared<MainDecoder>(config)), 16, 480},
  };
}

// The chunk bounds below end in a literal 12 and must change together with this.
constexpr std::int64_t steps = 12;

TEST(CausalConvolutions, NoOutputBeforeAnInputStepDependsOnIt) {
  for (const CausalCase &c : causalCases()) {
    const Array x = codec_test::signal({2, steps, c.channels});
    CausalContext fresh;
    const Array y = c.run(x, fresh);
    ASSERT_EQ(y.shape(0), 2) << c.name;
    ASSERT_EQ(y.shape(1), steps * c.stride) << c.name;
    // The first, a middle and the last step. At step 0 nothing comes earlier, so the first
    // comparison covers an empty slice and must still give 0.
    for (const std::int64_t t : {std::int64_t{0}, std::int64_t{5}, steps - 1}) {
      const Array step =
          nd::concatenate({nd::zeros({2, t, c.channels}), nd::ones({2, 1, c.channels}),
                           nd::zeros({2, steps - t - 1, c.channels})},
                          1);
      CausalContext again;
      const Array changed = c.run(nd::add(x, step), again);
      const std::int64_t from = t * c.stride;
      // Exactly 0, with no tolerance: earlier outputs may not even take part in the change through
      // rounding.
      EXPECT_EQ(codec_test::maxDifference(nd::slice(changed, 1, 0, from), nd::slice(y, 1, 0, from)),
                0.0f)
          << c.name << ", step " << t;
      // Guards against a module that passes by ignoring or delaying its input. With stride 5, step
      // 5 must alter something in outputs 25 to 29.
      EXPECT_GT(codec_test::maxDifference(nd::slice(changed, 1, from, from + c.stride),
                                          nd::slice(y, 1, from, from + c.stride)),
                0.0f)
          << c.name << ", step " << t;
    }
  }
}

TEST(CausalConvolutions, ChunksCarryingTheirContextGiveTheOnePassResult) {
  for (const CausalCase &c : causalCases()) {
    const Array x = codec_test::signal({2, steps, c.channels}, 2.0f);
    CausalContext whole;
    const Array expected = c.run(x, whole);
    // Covers single-step chunks, which are shorter than most kernels here, uneven halves, and a
    // final chunk of one step.
    for (const std::vector<std::int64_t> &bounds :
         std::vector<std::vector<std::int64_t>>{{0, 1, 2, 3, 12}, {0, 5, 12}, {0, 11, 12}}) {
      // One context serves all chunks of a split, in order; a new one per chunk would restart the
      // sequence at each boundary.
      CausalContext context;
      std::vector<Array> parts;
      for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        parts.push_back(c.run(nd::slice(x, 1, bounds[i], bounds[i + 1]), context));
      }
      EXPECT_LE(codec_test::maxDifference(nd::concatenate(parts, 1), expected), 1e-5f)
          << c.name << ", chunks " << ::testing::PrintToString(bounds);
    }
  }
}

TEST(CausalConvolutions, TransposedConvolutionsDropOnlyTheTailBeyondTheStride) {
  for (const auto &[kernel, stride] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{16, 8}, {6, 3}, {2, 2}, {5, 5}}) {
    const auto causal = codec_test::withRandomWeights(
        std::make_shared<qwen3tts::CausalTransposeConv1d>(3, 4, kernel, stride));
    const Array x = codec_test::signal({1, 6, 3});
    CausalContext context;
    const Array y = causal->forward(x, context);
    const Array full = causal->conv->forward(x); // (T − 1) · stride + kernel steps
    ASSERT_EQ(y.shape(1), 6 * stride);
    // Kernel 16 with stride 8 gives 5 * 8 + 16 = 56 steps uncropped and 48 kept, so 8 are dropped.
    // Where kernel equals stride, nothing is.
    EXPECT_EQ(full.shape(1) - y.shape(1), kernel - stride);
    EXPECT_EQ(codec_test::maxDifference(y, nd::slice(full, 1, 0, 6 * stride)), 0.0f);
  }
}

TEST(SnakeBeta, TakesItsParametersAsLogarithms) {
  qwen3tts::SnakeBeta snake(2);
  snake.update({{"alpha", nd::array<float>({std::log(2.0f), 0.0f})},
                {"beta", nd::array<float>({std::log(0.5f), std::log(4.0f)})}});
  // Channels come last, so values 0 and 2 use the first alpha and beta (2 and 0.5), values 1 and 3
  // the second (1 and 4).
  const Array x = nd::array<float>({0.3f, -1.2f, 2.0f, 0.7f}, {1, 2, 2});
  const std::vector<float> y = snake.forward(x).toVector<float>();
  const auto expected = [](float v, float frequency, float inverse) {
    const float s = std::sin(v * frequency);
    return v + inverse * s * s;
  };
  EXPECT_NEAR(y[0], expected(0.3f, 2.0f, 1.0f / 0.5f), 1e-6f);
  EXPECT_NEAR(y[1], expected(-1.2f, 1.0f, 1.0f / 4.0f), 1e-6f);
  EXPECT_NEAR(y[2], expected(2.0f, 2.0f, 1.0f / 0.5f), 1e-6f);
  EXPECT_NEAR(y[3], expected(0.7f, 1.0f, 1.0f / 4.0f), 1e-6f);
}

std::shared_ptr<Qwen3TTSSpeechTokenizerDecoder> tinyDecoder() {
  return codec_test::withRandomWeights(
      std::make_shared<Qwen3TTSSpeechTokenizerDecoder>(codec_test::tinyDecoderConfig()));
}

Array codes(std::int64_t batch, std::int64_t frames, std::uint32_t seed = 1) {
  return codec_test::randomCodes(batch, 16, frames, 48, 32, seed);
}

TEST(Qwen3TTSSpeechTokenizerDecoder, GivesTotalUpsampleSamplesPerFrameWithinUnitRange) {
  const auto decoder = tinyDecoder();
  ASSERT_EQ(decoder->totalUpsample, 1920);
  // Zero frames are valid input and give audio with an empty last axis.
  for (const auto &[batch, frames] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {2, 3}, {1, 0}}) {
    const Array audio = decoder->forward(codes(batch, frames));
    ASSERT_EQ(audio.shape(), (nd::Shape{batch, 1, 1920 * frames}));
    if (frames == 0) {
      continue;
    }
    const std::vector<float> samples = audio.toVector<float>();
    // Range alone would also hold for output clipped everywhere, so more than half of the samples
    // must lie strictly inside.
    std::size_t inside = 0;
    for (const float s : samples) {
      ASSERT_TRUE(s >= -1.0f && s <= 1.0f) << s;
      inside += std::abs(s) < 1.0f;
    }
    EXPECT_GT(inside, samples.size() / 2) << "the test weights should not saturate";
  }
  // The semantic codebook alone decodes to a full-length waveform too.
  EXPECT_EQ(decoder->forward(nd::slice(codes(1, 2), 1, 0, 1)).shape(), (nd::Shape{1, 1, 3840}));
}

// A single pass is not causal over frames: changing the last of four alters the first 1920
// samples, so decoding a growing prefix does not reproduce the full result.
TEST(Qwen3TTSSpeechTokenizerDecoder, LateFramesChangeEarlierSamples) {
  const auto decoder = tinyDecoder();
  const Array original = codes(1, 4);
  std::vector<std::int32_t> values = original.toVector<std::int32_t>();
  for (std::size_t q = 0; q < 16; ++q) {
    // The values are flat with four frames per codebook, so codebook q ends at q * 4 + 3. Adding 1
    // modulo 32 always yields a different code, below 32.
    values[q * 4 + 3] = (values[q * 4 + 3] + 1) % 32; // the last frame of each codebook
  }
  const Array changed = nd::array(values, {1, 16, 4});
  const Array a = decoder->forward(original);
  const Array b = decoder->forward(changed);
  EXPECT_GT(codec_test::maxDifference(nd::slice(a, 2, 0, 1920), nd::slice(b, 2, 0, 1920)), 0.0f);
}

TEST(Qwen3TTSSpeechTokenizerDecoder, ChunkedDecodingEqualsOnePassDecoding) {
  const auto decoder = tinyDecoder();
  const Array frames = codes(2, 9, 5);
  const Array onePass = decoder->forward(frames, 9);
  // Nine frames leave a one-frame remainder for chunks of 2, 4 and 8, while 100 exceeds the
  // sequence and must act as one pass.
  for (const std::int64_t chunk : {1, 2, 4, 8, 100}) {
    EXPECT_LE(codec_test::maxDifference(decoder->forward(frames, chunk), onePass), 1e-5f)
        << "chunks of " << chunk;
  }
  EXPECT_THROW(decoder->forward(frames, 0), std::invalid_argument);

  // Each chunk reports the share of the frames decoded so far.
  std::vector<double> shares;
  decoder->forward(frames, 4, [&](double share) { shares.push_back(share); });
  EXPECT_EQ(shares, (std::vector<double>{4.0 / 9, 8.0 / 9, 1.0}));
}

TEST(Qwen3TTSSpeechTokenizerDecoder, ChunkedDecodingHoldsOneChunkOfActivations) {
  const auto decoder = tinyDecoder();
  const Array frames = codes(1, 96);
  // Subtracting what was live before and the returned audio leaves the temporary memory of
  // decoding. The peak is reset after the baseline is read and before decoding starts.
  const auto peakOf = [&](std::int64_t chunk) {
    const std::size_t before = nd::activeMemory();
    nd::resetPeakMemory();
    const Array audio = decoder->forward(frames, chunk);
    return nd::peakMemory() - before - audio.nbytes();
  };
  const std::size_t onePass = peakOf(96);
  const std::size_t chunked = peakOf(4);
  // A chunk holds 1/24 of the frames; asking only for a factor of 8 leaves room for memory that
  // does not shrink with the chunk.
  EXPECT_LT(chunked * 8, onePass) << "one pass " << onePass << " bytes, chunks " << chunked;
}

TEST(Qwen3TTSSpeechTokenizerDecoder, RefusesConfigurationsItCannotBuild) {
  auto config = codec_test::tinyDecoderConfig();
  config.upsampleRates = {8, 5, 4};
  // The constructor itself must refuse, before any weights are set or codes decoded.
  EXPECT_THROW(std::make_shared<Qwen3TTSSpeechTokenizerDecoder>(config),
               qwen3tts::ConfigurationError);
}

} // namespace
