/*
 * Checks that the code predictor, which makes the remaining codes of a frame one at a time, agrees
 * with one uncached pass over the whole frame. The talker from loadedTalker supplies the embedding
 * of code 0 and owns the predictor, whose own embeddings serve the later codes. Further tests call
 * forward directly for its masking, cache and step range, and compare the rotary embedding with
 * the formula.
 */
#include "Array/Ops.h"
#include "Qwen3TTS/Models/Qwen3TTSCodePredictor.h"
#include "Qwen3TTS/Models/Qwen3TTSTalker.h"
#include "TalkerTestSupport.h"
#include "tools/TestModels/TestCheckpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

using nd::Array;
using qwen3tts::KVCacheList;
using qwen3tts::Qwen3TTSCodePredictor;
using qwen3tts::Qwen3TTSTalkerConfig;
using talker_tests::loadedTalker;
using talker_tests::maxAbsDifference;
using talker_tests::positions;
using talvoro::testmodels::randomTensor;
using talvoro::testmodels::smallTalkerConfig;

// Keeping the last axis turns logits [1, vocab] into a code of shape [1, 1], the shape firstCode
// has and the embeddings take as input.
Array greedy(const Array &logits) {
  return nd::astype(nd::argmax(logits, -1, true), nd::DType::int32);
}

// With both widths the same, the predictor has no projection, so this config covers the branch
// without one.
Qwen3TTSTalkerConfig withEqualWidths() {
  Qwen3TTSTalkerConfig config = smallTalkerConfig();
  config.codePredictorConfig->hiddenSize = config.hiddenSize;
  return config;
}

TEST(Qwen3TTSCodePredictor, FramePairsEachStepWithItsHeadAndThePreviousCodesEmbedding) {
  for (const Qwen3TTSTalkerConfig &config : {smallTalkerConfig(), withEqualWidths()}) {
    const bool projected = config.codePredictorConfig->hiddenSize != config.hiddenSize;
    SCOPED_TRACE(projected ? "projected" : "equal widths");
    const auto talker = loadedTalker(config);
    const Qwen3TTSCodePredictor &predictor = *talker->codePredictor;
    EXPECT_EQ(predictor.smallToMtpProjection != nullptr, projected);
    const Array hidden = randomTensor({1, 1, config.hiddenSize}, 21, "hidden", 1.0f);
    const Array firstCode = nd::array<std::int32_t>({7}, {1, 1});

    std::vector<Array> seen;
    // The sampler is called once for each predicted codebook, in order, so seen[j] holds the
    // logits of head j.
    const auto recording = [&](const Array &logits) {
      seen.push_back(logits);
      return greedy(logits);
    };
    const std::vector<Array> codes =
        predictor.predictFrameCodes(hidden, firstCode, talker->getInputEmbeddings(), recording);
    ASSERT_EQ(codes.size(), 3U); // codebooks 1 to G − 1 with G = 4
    ASSERT_EQ(seen.size(), 3U);

    // The whole frame at once, without a cache: h, talker embedding of code 0, then embedding
    // j − 1 of code j; head j reads position j + 1.
    std::vector<Array> sequence = {hidden, talker->getInputEmbeddings().forward(firstCode)};
    // The last code is never fed back, since no head follows it. With three codes the sequence has
    // 4 positions: hidden, code 0 and the first two predicted codes; head 2 reads position 3.
    for (std::size_t j = 1; j < codes.size(); ++j) {
      sequence.push_back(predictor.codecEmbedding()[j - 1].forward(codes[j - 1]));
    }
    // The embeddings are joined at the talker's width, and the projection to the predictor's width
    // comes after that.
    Array inputs = nd::concatenate(sequence, 1);
    if (projected) {
      inputs = predictor.smallToMtpProjection->forward(inputs);
    }
    // This pass relies on causal masking: position j + 1 must not see the later codes, which the
    // stepwise run did not have yet.
    const Array states = predictor.model->forward(inputs);
    for (std::size_t j = 0; j < codes.size(); ++j) {
      const auto step = static_cast<std::int64_t>(j);
      // Cuts out the single position and drops its axis, giving [1, width] in and [1, vocab] out
      // like the logits passed to the sampler.
      const Array expected =
          (*predictor.lmHead)[j].forward(nd::squeeze(positions(states, step + 1, step + 2), 1));
      EXPECT_EQ(seen[j].shape(), (nd::Shape{1, config.codePredictorConfig->vocabSize}));
      EXPECT_LT(maxAbsDifference(seen[j], expected), 1e-5f) << j;
      EXPECT_EQ(codes[j].toVector<std::int32_t>(), greedy(expected).toVector<std::int32_t>());
    }

    // Every frame starts afresh: the same inputs give the same frame.
    std::vector<Array> again =
        predictor.predictFrameCodes(hidden, firstCode, talker->getInputEmbeddings(), greedy);
    // A cache left over from the first frame would change the logits and could change these codes.
    for (std::size_t j = 0; j < codes.size(); ++j) {
      EXPECT_EQ(again[j].toVector<std::int32_t>(), codes[j].toVector<std::int32_t>());
    }
  }
}

TEST(Qwen3TTSCodePredictor, StepZeroMasksTheCodeEmbeddingFromTheHiddenState) {
  const auto talker = loadedTalker(smallTalkerConfig());
  const Qwen3TTSCodePredictor &predictor = *talker->codePredictor;
  const Array hidden = randomTensor({1, 1, 32}, 22, "hidden", 1.0f);
  // Position 0 is the talker's hidden state and position 1 the embedding of code 3, as at the
  // start of a frame.
  const Array pair = nd::concatenate(
      {hidden, talker->getInputEmbeddings().forward(nd::array<std::int32_t>({3}, {1, 1}))}, 1);

  KVCacheList cache = predictor.makeCache();
  ASSERT_EQ(cache.size(), 2U);
  const Qwen3TTSCodePredictor::Output out = predictor.forward(pair, &cache, 0);
  EXPECT_EQ(out.logits.shape(), (nd::Shape{1, 2, 24}));
  EXPECT_EQ(out.nextStep, 1);
  // Both positions of the pair are now in the cache, so the next step continues at position 2.
  EXPECT_EQ(cache[0].offset(), 2);
  // Run alone, the hidden state has nothing after it to look at. Equal logits at position 0 show
  // that the code embedding beside it had no influence.
  const Array alone = predictor.forward(hidden, nullptr, 0).logits;
  EXPECT_LT(maxAbsDifference(positions(out.logits, 0, 1), alone), 1e-6f);
}

TEST(Qwen3TTSCodePredictor, GenerationStepsRunFromZeroToGroupsMinusTwo) {
  const auto talker = loadedTalker(smallTalkerConfig());
  const Qwen3TTSCodePredictor &predictor = *talker->codePredictor;
  const Array inputs = randomTensor({1, 1, 32}, 23, "inputs", 1.0f);
  EXPECT_EQ(predictor.forward(inputs, nullptr, 0).nextStep, 1);
  EXPECT_EQ(predictor.forward(inputs, nullptr, 2).nextStep, 3); // G − 1: no head for it
  // Four groups leave three heads, for steps 0 to 2. Step 3 is refused although the call above
  // returned it as nextStep, so a caller has to stop there.
  for (const std::int64_t step : {-1, 3}) {
    EXPECT_THROW(predictor.forward(inputs, nullptr, step), std::invalid_argument) << step;
  }
  // An empty list is not the same as nullptr: nullptr means no cache, while a list without entries
  // is refused.
  KVCacheList empty;
  EXPECT_THROW(predictor.forward(inputs, &empty, 0), std::invalid_argument);
}

TEST(CodePredictorRotaryEmbedding, IsTheOrdinaryRotaryTable) {
  const qwen3tts::CodePredictorRotaryEmbedding rotary(8, 65536, 10000.0f);
  const auto [cos, sin] = rotary.forward(nd::zeros({1}), nd::array<std::int32_t>({0, 3}, {1, 2}));
  ASSERT_EQ(cos.shape(), (nd::Shape{1, 2, 8}));
  const std::vector<float> c = cos.toVector<float>();
  const std::vector<float> s = sin.toVector<float>();
  for (int t = 0; t < 2; ++t) {
    for (int j = 0; j < 8; ++j) {
      // Row t stands for position 3 * t. The four frequencies fill the row twice, hence j % 4: at
      // position 3, columns 1 and 5 both have the angle 3 / 10000^(2/8) = 0.3.
      const double angle = 3.0 * t / std::pow(10000.0, 2.0 * (j % 4) / 8.0);
      EXPECT_NEAR(c[t * 8 + j], std::cos(angle), 1e-6) << t << " " << j;
      EXPECT_NEAR(s[t * 8 + j], std::sin(angle), 1e-6) << t << " " << j;
    }
  }
  // Position ids with a leading axis of three are refused; this table takes [batch, length] only.
  EXPECT_THROW(rotary.forward(nd::zeros({1}), nd::zeros({3, 1, 2}, nd::DType::int32)),
               std::invalid_argument);
}

} // namespace
