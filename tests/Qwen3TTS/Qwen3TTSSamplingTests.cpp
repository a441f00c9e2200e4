/*
 * Checks how a row of scores becomes a token id through suppression, repetition penalty, top-k,
 * top-p, the end token and temperature. Temperature 0 makes the choice deterministic, so greedy()
 * compares a single id, while drawnIds() gathers ids over many seeds and the tests compare sets.
 * The two filters are also called directly, where a removed score shows as -inf in its old place.
 * Draws depend on the shared generator behind nd::random, so a test that compares drawn ids has to
 * seed it first.
 */
#include "Qwen3TTS/Models/Qwen3TTSSampling.h"

#include "Array/Ops.h"
#include "Array/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

namespace {

using qwen3tts::applyTopK;
using qwen3tts::applyTopP;
using qwen3tts::sampleToken;

constexpr float inf = std::numeric_limits<float>::infinity();

nd::Array vector(const std::vector<float> &values) {
  return nd::array(values, {static_cast<std::int64_t>(values.size())});
}

// Temperature 0 selects the arg-max, and top-k, top-p and the end token are switched off, so only
// suppression and the penalty can change the id. The default arguments leave the scores as given.
std::int32_t greedy(const std::vector<float> &logits, float penalty = 1.0f,
                    const std::vector<std::int64_t> &history = {},
                    const std::optional<std::vector<std::int64_t>> &suppress = std::nullopt) {
  const nd::Array token =
      sampleToken(vector(logits), 0.0f, 0, 0.0f, penalty, history, suppress, std::nullopt);
  EXPECT_EQ(token.shape(), (nd::Shape{1, 1}));
  return token.toVector<std::int32_t>().at(0);
}

// The ids drawn over a run of seeds.
std::set<std::int32_t> drawnIds(const std::vector<float> &logits, float temperature,
                                std::int64_t topK, float topP,
                                const std::optional<std::vector<std::int64_t>> &suppress,
                                std::optional<std::int64_t> eos) {
  std::set<std::int32_t> ids;
  // Sixty draws make it practically certain that an id with a fair share turns up. With scores 2.0
  // and 2.2 left, the lower one has a chance of about 0.45 per draw, so a set that lacks it points
  // to a filter and not to luck.
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    // Seeding before the draw makes the id depend on this seed and not on what was drawn earlier.
    nd::random::seed(seed);
    const nd::Array token =
        sampleToken(vector(logits), temperature, topK, topP, 1.0f, {}, suppress, eos);
    EXPECT_EQ(token.shape(), (nd::Shape{1, 1}));
    ids.insert(token.toVector<std::int32_t>().at(0));
  }
  return ids;
}

TEST(TokenSampling, GreedyTakesTheArgMaxAfterSuppressionAndPenalty) {
  struct Case {
    const char *name;
    std::vector<float> logits;
    float penalty;
    std::vector<std::int64_t> history;
    std::optional<std::vector<std::int64_t>> suppress;
    std::int32_t expected;
  };
  // The penalty cases are chosen so that the rule decides the id. 3.0 / 2 = 1.5 falls below 2.5;
  // -1.0 * 2 = -2.0 falls below -1.5, where dividing would give -0.5 and leave id 1 on top. An id
  // listed four times is halved once, to 1.5, still above 1.0; halving it four times would give
  // 0.1875 and id 0.
  const std::vector<Case> cases = {
      {"plain arg-max", {0.1f, 3.0f, 1.0f, 2.0f}, 1.0f, {}, std::nullopt, 1},
      {"first of tied maxima", {2.0f, 1.0f, 2.0f}, 1.0f, {}, std::nullopt, 0},
      {"NaN counts as -inf", {NAN, 1.0f, 0.0f}, 1.0f, {}, std::nullopt, 1},
      {"suppressed maximum", {0.1f, 3.0f, 1.0f, 2.0f}, 1.0f, {}, std::vector<std::int64_t>{1}, 3},
      {"ids outside the vocabulary ignored",
       {0.1f, 3.0f},
       1.0f,
       {},
       std::vector<std::int64_t>{-3, 2, 99},
       1},
      {"positive score divided", {2.5f, 3.0f}, 2.0f, {1}, std::nullopt, 0},
      {"negative score multiplied", {-1.5f, -1.0f}, 2.0f, {1}, std::nullopt, 0},
      {"repeated id penalised once", {1.0f, 3.0f}, 2.0f, {1, 1, 1, 1}, std::nullopt, 1},
      {"history ids outside the vocabulary skipped", {1.0f, 3.0f}, 2.0f, {-1, 7}, std::nullopt, 1},
      {"penalty of exactly 1", {2.9f, 3.0f}, 1.0f, {1}, std::nullopt, 1},
      {"empty history", {2.9f, 3.0f}, 5.0f, {}, std::nullopt, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(greedy(c.logits, c.penalty, c.history, c.suppress), c.expected) << c.name;
  }
}

TEST(TokenSampling, GreedyIgnoresTopKTopPAndTheEndToken) {
  const nd::Array token =
      sampleToken(vector({0.0f, 1.0f, 5.0f, 2.0f}), 0.0f, 1, 0.5f, 1.0f, {}, std::nullopt, 0);
  EXPECT_EQ(token.toVector<std::int32_t>(), std::vector<std::int32_t>{2});
}

TEST(TokenSampling, ShapesOfTheResult) {
  // Two rows sampled greedily give [batch, 1], drawn [1, batch]; three dimensions use the last
  // time step.
  const nd::Array rows = nd::array<float>({0, 1, 5, 2, 9, 0}, {2, 3});
  // Row [0, 1, 5] peaks at id 2 and row [2, 9, 0] at id 1, so the maximum is taken within a row
  // and not over the whole array.
  const nd::Array greedyRows =
      sampleToken(rows, 0.0f, 0, 0.0f, 1.0f, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(greedyRows.shape(), (nd::Shape{2, 1}));
  EXPECT_EQ(greedyRows.toVector<std::int32_t>(), (std::vector<std::int32_t>{2, 1}));
  // No seed is needed, as only the shape of the draw is compared.
  const nd::Array drawn = sampleToken(rows, 1.0f, 0, 0.0f, 1.0f, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(drawn.shape(), (nd::Shape{1, 2}));
  // The first time step peaks at id 0 and the last at id 2, so the id tells which step was read.
  const nd::Array steps = nd::array<float>({9, 0, 0, 0, 0, 9}, {1, 2, 3});
  EXPECT_EQ(sampleToken(steps, 0.0f, 0, 0.0f, 1.0f, {}, std::nullopt, std::nullopt)
                .toVector<std::int32_t>(),
            std::vector<std::int32_t>{2});
}

TEST(TokenSampling, TopKKeepsTheLargestScores) {
  const std::vector<float> logits = {0.5f, 3.0f, -1.0f, 2.0f};
  struct Case {
    std::int64_t k;
    std::vector<float> expected;
  };
  // A k of 0 or less, or one that reaches the vocabulary size of 4, leaves the scores alone.
  // Otherwise the survivors keep their positions, because the position is the token id.
  const std::vector<Case> cases = {
      {0, logits},
      {4, logits},
      {9, logits},
      {-1, logits},
      {1, {-inf, 3.0f, -inf, -inf}},
      {2, {-inf, 3.0f, -inf, 2.0f}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(applyTopK(vector(logits), c.k).toVector<float>(), c.expected) << "k = " << c.k;
  }
}

TEST(TokenSampling, TopPRemovesTheUnnormalisedTail) {
  // exp gives 0.1, 0.5, 4 and 5: ascending running sums 0.1, 0.6, 4.6, 9.6. A normalised
  // softmax would keep only the largest at p = 0.5.
  const std::vector<float> logits = {std::log(0.1f), std::log(0.5f), std::log(4.0f),
                                     std::log(5.0f)};
  struct Case {
    float p;
    std::vector<float> expected;
  };
  // A score survives when its ascending running sum exceeds 1 - p. At p = 0.5 the sum 0.1 is
  // removed and 0.6 stays; at 0.35 the limit is 0.65, so 0.6 goes too; at 0.95 the limit 0.05 lies
  // below the first sum. Both 0 and 1 switch the filter off.
  const std::vector<Case> cases = {
      {0.0f, logits},
      {1.0f, logits},
      {0.5f, {-inf, logits[1], logits[2], logits[3]}},
      {0.95f, {logits[0], logits[1], logits[2], logits[3]}},
      {0.35f, {-inf, -inf, logits[2], logits[3]}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(applyTopP(vector(logits), c.p).toVector<float>(), c.expected) << "p = " << c.p;
  }
}

TEST(TokenSampling, DrawsOnlyWhatTheFiltersKeep) {
  const std::vector<float> logits = {2.0f, -1.0f, 1.0f, 2.2f};
  struct Case {
    const char *name;
    std::int64_t topK;
    float topP;
    std::optional<std::vector<std::int64_t>> suppress;
    std::optional<std::int64_t> eos;
    std::set<std::int32_t> expected;
  };
  // Top-k 1 alone leaves id 3 with 2.2. The end token 0 comes back with its own score of 2.0,
  // unless suppression has already taken it out. End token 4 is one past the last id and must be
  // ignored, not used as an index.
  const std::vector<Case> cases = {
      {"top-k 1", 1, 0.0f, std::nullopt, std::nullopt, {3}},
      {"end token restored after top-k", 1, 0.0f, std::nullopt, 0, {0, 3}},
      {"suppressed end token stays out", 1, 0.0f, std::vector<std::int64_t>{0}, 0, {3}},
      {"end token outside the vocabulary", 1, 0.0f, std::nullopt, 4, {3}},
      {"suppression alone", 0, 0.0f, std::vector<std::int64_t>{0, 1, 2}, std::nullopt, {3}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(drawnIds(logits, 1.0f, c.topK, c.topP, c.suppress, c.eos), c.expected) << c.name;
  }
}

TEST(TokenSampling, TemperatureWhoseReciprocalOverflowsIsGreedy) {
  // A score of 0 times an infinite scale would be NaN.
  const std::vector<float> logits = {0.0f, 1.0f, -inf, 0.5f};
  // Both temperatures are above 0, so a plain comparison with 0 would let them through; 1 / 1e-39
  // is about 1e39, beyond the float maximum of about 3.4e38.
  for (const float temperature : {std::numeric_limits<float>::denorm_min(), 1e-39f}) {
    EXPECT_EQ(drawnIds(logits, temperature, 0, 0.0f, std::nullopt, std::nullopt),
              (std::set<std::int32_t>{1}))
        << temperature;
  }
}

TEST(TokenSampling, SeededDrawsRepeat) {
  const nd::Array logits = vector({0.0f, 0.3f, 0.1f, 0.2f, 0.25f});
  // The seed is set again and the sampler built anew on each call, so neither carries state from
  // one run into the next.
  const auto run = [&] {
    nd::random::seed(77);
    qwen3tts::TokenSampler sampler;
    std::vector<std::int32_t> tokens;
    for (int i = 0; i < 32; ++i) {
      tokens.push_back(sampler.sampleToken(logits, 0.9f, 4, 0.95f, 1.0f, {}, std::nullopt, 0)
                           .toVector<std::int32_t>()
                           .at(0));
    }
    return tokens;
  };
  const std::vector<std::int32_t> first = run();
  EXPECT_EQ(run(), first);
  // Two equal runs would prove little if the sampler gave the same id throughout, so the draws
  // must also vary.
  EXPECT_GT(std::set<std::int32_t>(first.begin(), first.end()).size(), 1U);
}

} // namespace
