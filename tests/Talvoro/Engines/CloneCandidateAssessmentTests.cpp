/*
 * Pins the numeric rules that judge a cloned voice candidate: expected length, seed, likeness to
 * the reference voice, grit, dynamics and sample validity. Such measures meet in
 * candidateAssessment(), which sorts a candidate into strict, usable or unusable, and the retry
 * rule builds on that verdict. Several tables put rows on both sides of a limit, so a changed
 * constant shows at once. Speaker checks run on scripted models that record the windows they are
 * given.
 */
#include "Talvoro/Engines/CloneCandidateAssessment.h"

#include "tests/Talvoro/Engines/ScriptedSpeechModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Rules = CloneCandidateRules;
using Assessment = CloneCandidateAssessment;
constexpr double infinity = std::numeric_limits<double>::infinity();

TEST(CloneCandidateRulesTest, EstimatedSpeechDuration) {
  std::string fortyWords;
  for (int i = 0; i < 40; ++i) {
    fortyWords += i == 10 || i == 20 || i == 30 ? "word, " : "word ";
  }
  fortyWords.back() = '.';
  struct Case {
    std::string text;
    std::string language;
    double expected;
  };
  // Spoken length is words / 2.7, or characters / 4.6 for Japanese and Chinese, plus 0.16 per
  // punctuation mark, and at least 0.8. Forty words with three commas and a full stop give 0.64 +
  // 14.81 = 15.45; "Hello." would give 0.53 and is raised to 0.8. Marks alone still count as one
  // character: 0.64 + 0.22 = 0.86.
  const std::vector<Case> cases = {
      {"Hello.", "english", 0.8},
      {fortyWords, "english", 0.64 + 40 / 2.7},
      {"あいうえお。", "japanese", 0.16 + 5 / 4.6},
      {"あいうえお。", "JA", 0.16 + 5 / 4.6},
      {"あいうえお。", "auto", 0.8},
      {"", "english", 0.8},
      {"?!.,", "chinese", 0.16 * 4 + 1 / 4.6},
      {"one two\nthree\tfour  five six seven", "french", 7 / 2.7},
  };
  for (const Case &c : cases) {
    EXPECT_NEAR(Rules::estimatedSpeechDuration(c.text, c.language), c.expected, 1e-12)
        << c.text << " / " << c.language;
  }
}

TEST(CloneCandidateRulesTest, StableSeedIsFnv1aOfPathTextAndTake) {
  // Fixed values pin the hash, so equal inputs must give the same seed in every run; the take
  // number alone is enough to change it.
  EXPECT_EQ(Rules::stableSeed("Hello.", "/voices/a.wav", 1), 0x077125c68c2ef542ULL);
  EXPECT_EQ(Rules::stableSeed("", "", 0), 0x9be2c6196b51752fULL);
  EXPECT_NE(Rules::stableSeed("Hello.", "/voices/a.wav", 2),
            Rules::stableSeed("Hello.", "/voices/a.wav", 1));
}

TEST(CloneCandidateRulesTest, WindowedSpeakerConsistencyWindows) {
  struct Case {
    std::size_t samples;
    std::vector<std::int64_t> windowLengths;
  };
  const std::int64_t window = 8 * 24000;
  // A window is 8 seconds, 192000 samples. One sample more already needs a second, overlapping
  // window of full length, 60 seconds give five, and a clip shorter than a window is embedded
  // whole.
  const std::vector<Case> cases = {
      {static_cast<std::size_t>(window), {window}},
      {static_cast<std::size_t>(window + 1), {window, window}},
      {60 * 24000, {window, window, window, window, window}},
      {1000, {1000}},
  };
  const std::vector<float> reference = {1, 0};
  for (const Case &c : cases) {
    ScriptedSpeechModel model;
    const std::vector<float> candidate(c.samples, 0.1f);
    EXPECT_DOUBLE_EQ(Rules::windowedSpeakerConsistency(reference, candidate, 24000, model), 1.0);
    EXPECT_EQ(model.embeddedLengths, c.windowLengths) << c.samples;
  }
  ScriptedSpeechModel model;
  EXPECT_EQ(Rules::windowedSpeakerConsistency({}, std::vector<float>(10, 0.1f), 24000, model), 0);
  EXPECT_EQ(Rules::windowedSpeakerConsistency(reference, {}, 24000, model), 0);
  EXPECT_TRUE(model.embeddedLengths.empty());
}

// Window embeddings that differ per window show which similarity is returned and where the
// windows start.
class OffsetEmbeddingModel : public ScriptedSpeechModel {
public:
  // The candidate's samples hold their own index, so the first sample of a window is its start;
  // indices up to 1'440'000 are exact in a float. A start at 39 seconds becomes an angle of 0.39
  // and a similarity of cos(0.39), about 0.925.
  nd::Array extractSpeakerEmbedding(const nd::Array &audio, std::int64_t) override {
    const float start = audio.toVector<float>().front();
    starts.push_back(static_cast<std::int64_t>(start));
    // Windows later in the candidate point further from the reference (1, 0).
    const float angle = start / 24000.0f / 100.0f;
    return nd::array(std::vector<float>{std::cos(angle), std::sin(angle)}, {1, 2});
  }
  std::vector<std::int64_t> starts;
};

TEST(CloneCandidateRulesTest, WindowsSpreadOverTheCandidateAndTheLowerQuartileIsTaken) {
  std::vector<float> candidate(60 * 24000);
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    candidate[i] = static_cast<float>(i);
  }
  OffsetEmbeddingModel model;
  const double consistency =
      Rules::windowedSpeakerConsistency(std::vector<float>{1, 0}, candidate, 24000, model);
  // The last window must start at 60 - 8 = 52 seconds to end with the clip, and four equal gaps of
  // 13 seconds lead there.
  EXPECT_EQ(model.starts,
            (std::vector<std::int64_t>{0, 13 * 24000, 26 * 24000, 39 * 24000, 52 * 24000}));
  // Five windows: the second lowest similarity, that of the window at 39 s.
  EXPECT_NEAR(consistency, std::cos(39.0 / 100.0), 1e-6);

  OffsetEmbeddingModel two;
  std::vector<float> justOver(8 * 24000 + 1);
  for (std::size_t i = 0; i < justOver.size(); ++i) {
    justOver[i] = static_cast<float>(i);
  }
  Rules::windowedSpeakerConsistency(std::vector<float>{1, 0}, justOver, 24000, two);
  EXPECT_EQ(two.starts, (std::vector<std::int64_t>{0, 1}));
}

TEST(CloneCandidateRulesTest, CosineSimilarity) {
  struct Case {
    std::vector<float> a;
    std::vector<float> b;
    double expected;
  };
  // Only the direction counts: (3, 4) and (4, 3) give 24 / (5 × 5). Vectors of unequal length,
  // zero vectors and empty ones give 0 and not a NaN.
  const std::vector<Case> cases = {
      {{1, 0}, {1, 0}, 1}, {{1, 0}, {0, 1}, 0}, {{1, 0}, {-2, 0}, -1},       {{1, 0}, {1, 0, 0}, 0},
      {{0, 0}, {1, 0}, 0}, {{}, {}, 0},         {{3, 4}, {4, 3}, 24.0 / 25},
  };
  for (const Case &c : cases) {
    EXPECT_DOUBLE_EQ(Rules::cosineSimilarity(c.a, c.b), c.expected);
  }
}

TEST(CloneCandidateRulesTest, DurationDeviation) {
  // The size of the logarithm of the ratio, so twice as long and half as long both give about
  // 0.693. Unless both values are positive it is infinite, even for -1 and -1, whose ratio is 1.
  EXPECT_DOUBLE_EQ(Rules::durationDeviation(2, 1), std::log(2.0));
  EXPECT_DOUBLE_EQ(Rules::durationDeviation(1, 2), std::log(2.0));
  EXPECT_EQ(Rules::durationDeviation(0, 2), infinity);
  EXPECT_EQ(Rules::durationDeviation(1, 0), infinity);
  EXPECT_EQ(Rules::durationDeviation(-1, -1), infinity);
}

GeneratedAudioQualityReport report(double zcr, double highFrequency) {
  GeneratedAudioQualityReport quality;
  quality.activeZeroCrossingRate = zcr;
  quality.highFrequencyFrameFraction = highFrequency;
  return quality;
}

TEST(CloneCandidateRulesTest, ExcessiveGrit) {
  struct Case {
    GeneratedAudioQualityReport candidate;
    GeneratedAudioQualityReport reference;
    bool expected;
  };
  // Both measures must pass their limits: the crossing rate max(0.17, 2 × reference + 0.03) and
  // the frame fraction max(0.32, reference + 0.2). In the last row 0.24 > 0.23 and 0.66 > 0.65.
  const std::vector<Case> cases = {
      {report(0.18, 0.33), report(0.05, 0.1), true},
      {report(0.17, 0.33), report(0.05, 0.1), false}, // zcr not above 0.17
      {report(0.18, 0.32), report(0.05, 0.1), false}, // frames not above 0.32
      {report(0.22, 0.6), report(0.1, 0.1), false},   // zcr not above 2 × 0.1 + 0.03
      {report(0.24, 0.6), report(0.1, 0.45), false},  // frames not above 0.45 + 0.2
      {report(0.24, 0.66), report(0.1, 0.45), true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Rules::hasExcessiveGrit(c.candidate, c.reference), c.expected);
  }
}

TEST(CloneCandidateRulesTest, SevereDynamicsMismatch) {
  struct Case {
    double c, r, j, q;
    bool expected;
  };
  // Either of two rules gives a mismatch. The first value must be below both 3.5 and 0.72 times
  // the second, as 3.0 is below 3.5 and 3.6; or the third must be above max(1.35, 1.55 × the
  // fourth), where 0.4 gives only 0.62 and 1.35 holds.
  const std::vector<Case> cases = {
      {3.0, 5.0, 0.5, 0.5, true},   // collapsed
      {3.0, 4.0, 0.5, 0.5, false},  // 3 is not below 0.72 × 4
      {3.6, 6.0, 0.5, 0.5, false},  // not below 3.5
      {3.0, 0.0, 0.5, 0.5, false},  // no reference level
      {0.0, 5.0, 0.5, 0.5, false},  // no candidate level
      {5.0, 5.0, 1.36, 0.4, true},  // threshold max(1.35, 0.62)
      {5.0, 5.0, 1.35, 0.1, false}, // not above 1.35
      {5.0, 5.0, 1.5, 1.0, false},  // threshold 1.55
      {5.0, 5.0, 1.56, 1.0, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Rules::hasSevereDynamicsMismatch(c.c, c.r, c.j, c.q), c.expected)
        << c.c << " " << c.r << " " << c.j << " " << c.q;
  }
}

TEST(CloneCandidateRulesTest, CandidateAssessment) {
  // The defaults describe a strict candidate, so each row changes only the inputs it is about.
  // Designated initialisers must keep the order of these fields.
  struct Inputs {
    bool valid = true;
    double duration = 2;
    double minimum = 0.8;
    double deviation = 0.1;
    bool eos = true;
    double consistency = 0.99;
    GeneratedAudioQualityReport quality = {};
    bool grit = false;
    bool dynamics = false;
  };
  const auto assess = [](const Inputs &in) {
    return Rules::candidateAssessment(in.valid, in.duration, in.minimum, in.deviation, in.eos,
                                      in.consistency, 0.98, in.quality, in.grit, in.dynamics);
  };
  // Clipping and discontinuities have two limits each: 0.01 and 0.013 cost the strict verdict,
  // 0.026 and 0.061 make the candidate unusable.
  GeneratedAudioQualityReport clipped;
  clipped.clippedFraction = 0.01;
  GeneratedAudioQualityReport overClipped;
  overClipped.clippedFraction = 0.026;
  GeneratedAudioQualityReport broken;
  broken.discontinuityFraction = 0.061;
  GeneratedAudioQualityReport jumpy;
  jumpy.discontinuityFraction = 0.013;
  struct Case {
    const char *name;
    Inputs inputs;
    Assessment expected;
  };
  const std::vector<Case> cases = {
      {"clean", {}, Assessment::strict},
      {"consistency at the bar", {.consistency = 0.98}, Assessment::strict},
      {"consistency below", {.consistency = 0.975}, Assessment::usable},
      {"deviation at the bar", {.deviation = 0.55}, Assessment::strict},
      {"deviation above", {.deviation = 0.56}, Assessment::usable},
      {"clipping asks a retry", {.quality = clipped}, Assessment::usable},
      {"discontinuities ask a retry", {.quality = jumpy}, Assessment::usable},
      {"too much clipping", {.quality = overClipped}, Assessment::unusable},
      {"broken", {.quality = broken}, Assessment::unusable},
      {"invalid samples", {.valid = false}, Assessment::unusable},
      {"no end of speech", {.eos = false}, Assessment::unusable},
      {"grit", {.grit = true}, Assessment::unusable},
      {"dynamics", {.dynamics = true}, Assessment::unusable},
      {"short for a short script", {.duration = 0.5, .minimum = 0.35}, Assessment::strict},
      {"short for a long script", {.duration = 0.5, .minimum = 0.8}, Assessment::unusable},
      {"duration not finite", {.duration = infinity}, Assessment::unusable},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(assess(c.inputs), c.expected) << c.name;
  }
}

TEST(CloneCandidateRulesTest, ValidSamples) {
  // One sample that is not finite spoils the whole, and a peak of 0.0001 still counts as silence.
  EXPECT_TRUE(Rules::hasValidSamples(std::vector<float>{0, 0.0002f, -0.5f}));
  EXPECT_FALSE(Rules::hasValidSamples(std::vector<float>{}));
  EXPECT_FALSE(Rules::hasValidSamples(std::vector<float>{0.0001f, -0.0001f}));
  EXPECT_FALSE(Rules::hasValidSamples(std::vector<float>{0.5f, std::nanf("")}));
  EXPECT_FALSE(
      Rules::hasValidSamples(std::vector<float>{0.5f, -std::numeric_limits<float>::infinity()}));
}

TEST(CloneCandidateRulesTest, RetryScoreAndAttempts) {
  GeneratedAudioQualityReport clean;
  GeneratedAudioQualityReport clipped;
  clipped.clippedFraction = 0.001;
  // A strict candidate is still retried at 0.91 or with a clipped fraction of 0.001; a usable one
  // is retried even with a clean report.
  EXPECT_FALSE(Rules::shouldRetryCandidate(Assessment::strict, 0.5, clean));
  EXPECT_TRUE(Rules::shouldRetryCandidate(Assessment::strict, 0.91, clean));
  EXPECT_TRUE(Rules::shouldRetryCandidate(Assessment::strict, 0.1, clipped));
  EXPECT_TRUE(Rules::shouldRetryCandidate(Assessment::usable, 0.1, clean));

  GeneratedAudioQualityReport anomalous;
  anomalous.anomalyScore = 3;
  // 1000 × 0.99, less 8 times the duration deviation ln(2 / 1) and twice the anomaly score of 3:
  // 990 - 5.55 - 6, about 978.45.
  EXPECT_DOUBLE_EQ(Rules::candidateScore(0.99, anomalous, 2, 1), 990 - 8 * std::log(2.0) - 6);

  EXPECT_EQ(Rules::maximumAttemptCount(120), 2);
  EXPECT_EQ(Rules::maximumAttemptCount(120.01), 1);
  EXPECT_EQ(Rules::requiredSpeakerConsistency(500), 0.98);
  EXPECT_EQ(name(Assessment::usable), "usable");
}

} // namespace
