/*
 * Checks how generated speech is polished and graded: cutting a take to its speech, levelling and
 * fading it, the quality report that can call for a retry, and two measures, crest factor and
 * largest sample jump. The inputs are tones, noise, clicks and silence of known length, so cut
 * positions, gains and fractions can be worked out by hand and mostly compared exactly. Cut
 * positions follow 10 ms frames and the report 20 ms frames, 240 and 480 samples at the target
 * rate. The tests share constants and one helper but no changing state.
 */
#include "TalvoroCore/Audio/AudioSampleProcessor.h"

#include "tests/TalvoroCore/SyntheticSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace signals;
namespace processor = AudioSampleProcessor;

constexpr int rate = processor::targetSampleRate;
constexpr std::size_t second = secondsToSamples(1);
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();
// The report for input that can't be measured, such as a take holding a NaN or having too few
// samples. The values follow the field order: clipped, discontinuity, zero-crossing rate,
// high-frequency fraction, score. The clipped fraction stays 0, so a retry has to come from the
// other values, for example a discontinuity fraction of 1 against the limit of 0.012.
const GeneratedAudioQualityReport worstCase{0, 1, 1, 1, 100};

bool hasNonFinite(const Samples &samples) {
  return std::ranges::any_of(samples, [](float sample) { return !std::isfinite(sample); });
}

TEST(GeneratedAudio, PolishingCutsToTheSpeechAndLevelsIt) {
  struct Case {
    std::string name;
    Samples input;
    bool unchanged;
    // The expected output is the input range from `start` up to but excluding `end`, times `gain`,
    // apart from the fades. Unchanged cases leave these at 0 because the loop skips them.
    std::size_t start = 0;
    std::size_t end = 0;
    float gain = 0;
  };
  const Samples speech = tone(second, 0.5f);
  const Samples click = alternating(72, 0.9f);
  // Cuts begin 720 samples before the onset and end 1,440 after the last speech frame. In the
  // false-start case that gives 5040 - 720 = 4320 and 5040 + 24000 + 1440 = 30480. The gain brings
  // the peak inside the cut to 0.89, so a click of 0.9 that stays in the cut lowers the gain to
  // 0.89 / 0.9. A peak of 0.1 would need 8.9 and gets 4. In the soft-passage case the word fills
  // 7,200 of 40,080 samples, about 18 %, so the 85th percentile still falls on the word.
  const Case cases[] = {
      {"one second of digital silence", silence(second), true},
      {"0.1 s is left alone", tone(2400, 0.5f), true},
      {"just over 0.1 s is polished", tone(2401, 0.5f), false, 0, 2401, 0.89f / 0.5f},
      // Onset at frame 21 (sample 5040): 30 ms before it, 60 ms after the last speech frame.
      {"a click before the speech is a false start",
       join({click, silence(5040 - 72), speech, silence(7200)}), false, 4320, 30480, 0.89f / 0.5f},
      // The speech starts at 2 s, after the onset search: the click's frame starts the cut.
      {"without an onset in the first 1.8 s the first speech frame starts",
       join({silence(12000), click, silence(48000 - 12072), speech, silence(7200)}), false, 11280,
       73440, 0.89f / 0.9f},
      {"a quiet tail is cut 60 ms after the last speech frame",
       join({speech, noise(second / 2, 0.02f)}), false, 0, 25440, 0.89f / 0.5f},
      {"a long soft passage after a short word is cut: the level is the 85th percentile",
       join({tone(7200, 0.5f), tone(32880, 0.05f)}), false, 0, 8640, 0.89f / 0.5f},
      // Frames 50-51 loud, 52-67 soft but above the speech threshold, then loud from 68.
      {"a soft start with two loud frames is already the onset",
       join(
           {silence(12000), tone(480, 0.5f), tone(3840, 0.15f), tone(24000, 0.5f), silence(12000)}),
       false, 11280, 41760, 0.89f / 0.5f},
      {"a quiet take gets at most four times gain",
       join({silence(second / 2), tone(second, 0.1f), silence(second / 2)}), false, 11280, 37440,
       4.0f},
  };
  // 8 ms at the target rate.
  constexpr std::size_t fade = 192;
  for (const auto &c : cases) {
    const Samples polished = processor::polishGeneratedAudio(c.input, rate);
    if (c.unchanged) {
      EXPECT_EQ(polished, c.input) << c.name;
      continue;
    }
    // Must stop the test on a mismatch: the loop below indexes the input by an offset from
    // `start`, so a longer result could make it read past the end of the input.
    ASSERT_EQ(polished.size(), c.end - c.start) << c.name;
    // The fades end on a gain of exactly 1, at sample 191 and its mirror.
    for (std::size_t i = fade - 1; i + fade <= polished.size(); ++i) {
      // Exact equality holds only if the gain is computed as the same float quotient and applied
      // in one multiplication.
      ASSERT_EQ(polished[i], c.input[c.start + i] * c.gain) << c.name << " at " << i;
    }
    EXPECT_EQ(polished.front(), 0) << c.name;
    EXPECT_EQ(polished.back(), 0) << c.name;
    // A bound rather than an equality, since the capped case peaks at 0.1 × 4 = 0.4. The slack
    // covers float rounding.
    EXPECT_LE(peak(polished), 0.89f + 1e-6f) << c.name;
  }
}

TEST(GeneratedAudio, LengthsFollowTheSampleRate) {
  // The same samples are declared to be at twice the rate, so frames, padding and fades must all
  // double in samples. A length fixed at its 24 kHz value would move the cuts: the tone spans
  // 24000 to 72000, and 40 ms of padding must reach 22080 and 73920, not 23040 and 72960.
  constexpr int doubleRate = 2 * rate;
  const Samples input = join({silence(second), tone(2 * second, 0.5f, 240), silence(second)});
  // 10 ms frames of 480 samples: 40 ms of padding is 1,920 samples.
  EXPECT_EQ(processor::trimSilence(input, doubleRate, 0.04), slice(input, 22080, 73920));
  // Onset at frame 50: 30 ms (1,440 samples) before it, 60 ms (2,880) after frame 149.
  const Samples polished = processor::polishGeneratedAudio(input, doubleRate);
  ASSERT_EQ(polished.size(), 74880u - 22560u);
  for (std::size_t i = 384; i + 384 < polished.size(); ++i) { // past the 8 ms fades
    ASSERT_EQ(polished[i], input[22560 + i] * (0.89f / 0.5f)) << i;
  }
}

TEST(GeneratedAudio, DamagedSamplesSurvivePolishingAndFailTheReport) {
  // The NaN sits in the middle of the tone, at sample 24000. The cut still runs from 12000 - 720
  // to 36000 + 1440, so one damaged sample neither hides the speech nor moves its edges, and it
  // stays in the result where the report can find it.
  const Samples take =
      withSample(join({silence(second / 2), tone(second, 0.5f), silence(second / 2)}), second, nan);
  const Samples polished = processor::polishGeneratedAudio(take, rate);
  EXPECT_EQ(polished.size(), 37440u - 11280u);
  EXPECT_TRUE(hasNonFinite(polished));
  EXPECT_EQ(processor::generatedAudioQuality(polished, rate), worstCase);

  const Samples broken(second, nan);
  const Samples polishedBroken = processor::polishGeneratedAudio(broken, rate);
  EXPECT_EQ(polishedBroken.size(), broken.size());
  // Checked sample by sample because NaN differs from itself, so comparing the two vectors would
  // fail even for an untouched take.
  EXPECT_TRUE(std::ranges::all_of(polishedBroken, [](float sample) { return std::isnan(sample); }));
}

TEST(GeneratedAudio, QualityReportOfKnownSignals) {
  struct Case {
    std::string name;
    Samples input;
    GeneratedAudioQualityReport expected;
  };
  // A 100 Hz tone crosses zero three times inside each 20 ms frame of 480 samples.
  const Samples lowTone = tone(second, 0.5f, 240);
  // A frame of 480 samples has 479 neighbouring pairs, and the rate is crossings per pair. Two
  // full periods have four half-periods and so three sign changes between them; the crossing on
  // the frame edge belongs to no pair.
  const double lowToneRate = 3.0 / 479;
  // One positive half-period doubled, with its crest at exactly 0.999999: the only clipped sample.
  Samples fullScaleCrest = lowTone;
  // Doubling a whole half-period, from one zero crossing to the next, raises the crest without
  // adding a jump or a crossing. The samples beside the crest reach about 0.9997 and stay below
  // the clipping level.
  for (std::size_t i = 12000; i < 12120; ++i) {
    fullScaleCrest[i] *= 2;
  }
  fullScaleCrest[12060] = 0.999999f;
  // The score adds up the separate findings. One clipped sample costs 500 × 1 / 24000. Silence,
  // with both rates reported as 1, costs 60 × (1 - 0.15) + 20 × 0.75 = 66. The 1.5 kHz tone has a
  // rate of 59 / 479, about 0.123, which is under 0.15 and costs nothing.
  const Case cases[] = {
      {"no samples", {}, worstCase},
      {"two samples", {0.1f, -0.1f}, worstCase},
      {"a NaN sample", withSample(lowTone, 5000, nan), worstCase},
      {"an infinite sample", withSample(lowTone, 5000, -infinity), worstCase},
      {"digital silence has no active frame", silence(second), {0, 0, 1, 1, 66}},
      {"a low tone is clean", lowTone, {0, 0, lowToneRate, 0, 0}},
      {"a single sample at 0.999999 is clipped",
       fullScaleCrest,
       {1.0 / 24000, 0, lowToneRate, 0, 500.0 / 24000}},
      {"a 1.5 kHz tone is bright, not high-frequency",
       tone(second, 0.5f, 16),
       {0, 0, 59.0 / 479, 0, 0}},
      {"a 2.4 kHz whistle is high-frequency",
       tone(second, 0.5f, 10),
       {0, 0, 95.0 / 479, 1, 60 * (95.0 / 479 - 0.15) + 20 * 0.75}},
  };
  for (const auto &c : cases) {
    const auto report = processor::generatedAudioQuality(c.input, rate);
    EXPECT_NEAR(report.clippedFraction, c.expected.clippedFraction, 1e-9) << c.name;
    EXPECT_NEAR(report.discontinuityFraction, c.expected.discontinuityFraction, 1e-9) << c.name;
    EXPECT_NEAR(report.activeZeroCrossingRate, c.expected.activeZeroCrossingRate, 1e-7) << c.name;
    EXPECT_NEAR(report.highFrequencyFrameFraction, c.expected.highFrequencyFrameFraction, 1e-9)
        << c.name;
    EXPECT_NEAR(report.anomalyScore, c.expected.anomalyScore, 1e-6) << c.name;
  }
  // One clipped sample is enough for a retry, although its score is only about 0.02.
  EXPECT_TRUE(processor::generatedAudioQuality(fullScaleCrest, rate).shouldRetry());
  EXPECT_FALSE(processor::generatedAudioQuality(lowTone, rate).shouldRetry());
  EXPECT_TRUE(processor::generatedAudioQuality(tone(second, 0.5f, 10), rate).hasSustainedGrit());
}

TEST(GeneratedAudio, JumpsCountStepsOnceAndSpikesTwice) {
  struct Case {
    std::string name;
    Samples input;
    int jumps;
  };
  const Samples smooth = tone(second, 0.3f, 240);
  const Samples flat = silence(4800);
  // Difference k lies between samples k and k + 1, so 4,800 samples have 4,799 differences. An
  // offset from sample 2 shows up in the second difference, and one from sample 4797 in the
  // third-last. A spike goes up and comes back down, hence two jumps, while a step stays up and
  // gives one.
  const Case cases[] = {
      {"a smooth tone", smooth, 0},
      {"a one-sample spike", withSample(smooth, 6030, smooth[6030] + 0.2f), 2},
      {"a step", withOffsetFrom(smooth, 6030, 0.2f), 1},
      {"a step 0.014 above the typical difference", withOffsetFrom(flat, 2400, 0.014f), 0},
      {"a step 0.016 above the typical difference", withOffsetFrom(flat, 2400, 0.016f), 1},
      {"a spike 0.016 high", withSample(flat, 2400, 0.016f), 2},
      {"a step in the first difference is not tested", withSample(flat, 0, 0.5f), 0},
      {"a step in the second difference is tested", withOffsetFrom(flat, 2, 0.5f), 1},
      {"a step in the last difference is not tested", withSample(flat, 4799, 0.5f), 0},
      {"a step in the third-last difference is tested", withOffsetFrom(flat, 4797, 0.5f), 1},
      {"fewer than four differences", {0, 0, 0.5f, 0}, 0},
  };
  for (const auto &c : cases) {
    const auto report = processor::generatedAudioQuality(c.input, rate);
    EXPECT_DOUBLE_EQ(report.discontinuityFraction,
                     c.jumps / static_cast<double>(c.input.size() - 1))
        << c.name;
  }
}

TEST(GeneratedAudio, WhiteNoiseIsGritty) {
  // An amplitude of 0.99 stays under the clipping level. Independent neighbours differ in sign
  // about half the time, hence the rate near 0.5.
  const auto report = processor::generatedAudioQuality(noise(second, 0.99f), rate);
  EXPECT_EQ(report.clippedFraction, 0);
  EXPECT_NEAR(report.activeZeroCrossingRate, 0.5, 0.05);
  EXPECT_GT(report.highFrequencyFrameFraction, 0.9);
  EXPECT_TRUE(report.hasSustainedGrit());
  EXPECT_TRUE(report.shouldRetry());
}

TEST(GeneratedAudio, RetryAndGritThresholdsAreStrict) {
  struct Case {
    GeneratedAudioQualityReport report;
    bool grit;
    bool retry;
  };
  // A value equal to its limit passes: 0.012 for discontinuities, 0.17 and 0.32 for grit. Grit
  // needs both of its values above their limits, and grit alone calls for a retry even with a
  // score of 0. For clipping, anything above 0 is enough.
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, false, false},       {{1e-9, 0, 0, 0, 0}, false, true},
      {{0, 0.012, 0, 0, 0}, false, false},   {{0, 0.0121, 0, 0, 0}, false, true},
      {{0, 0, 0.17, 0.9, 0}, false, false},  {{0, 0, 0.9, 0.32, 0}, false, false},
      {{0, 0, 0.171, 0.321, 0}, true, true}, {worstCase, true, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.report.hasSustainedGrit(), c.grit) << c.report.activeZeroCrossingRate;
    EXPECT_EQ(c.report.shouldRetry(), c.retry) << c.report.discontinuityFraction;
  }
}

TEST(GeneratedAudio, CrestFactorAndSampleJumpRatio) {
  struct Case {
    std::string name;
    Samples input;
    double crest;
    double jump;
  };
  // Crest factor is peak over RMS: for 0 and 1 the RMS is √(1/2), which gives √2. With a NaN and
  // three ones the sum of 3 is still divided by 4 samples, hence 1 / √0.75.
  const Case cases[] = {
      {"empty", {}, 0, 0},
      {"one sample", {0.3f}, 1, 0},
      {"all zero", silence(4), 0, 0},
      {"constant", constant(4, 0.5f), 1, 0},
      {"a rise", {0, 1}, std::sqrt(2.0), 1},
      {"a full swing", {1, -1}, 1, 2},
      // Skipped samples still count in the RMS, and no jump is measured across them.
      {"a NaN sample", {nan, 1, 1, 1}, 1 / std::sqrt(0.75), 0},
      {"a NaN between two jumps", {0, 1, nan, -1}, std::sqrt(2.0), 1},
      {"an infinite sample", {infinity, 0.5f}, std::sqrt(2.0), 0},
  };
  for (const auto &c : cases) {
    EXPECT_NEAR(processor::crestFactor(c.input), c.crest, 1e-12) << c.name;
    EXPECT_NEAR(processor::maximumSampleJumpRatio(c.input), c.jump, 1e-12) << c.name;
  }
}

TEST(GeneratedAudio, EveryFunctionAcceptsDegenerateInput) {
  // The largest floats overflow a float when squared or doubled, and the smallest vanish when
  // squared. The last input puts a 480-sample hole of NaN between two stretches of speech.
  const Samples inputs[] = {
      {},
      {nan},
      {infinity, -infinity, nan},
      Samples(second, nan),
      alternating(second, std::numeric_limits<float>::max()),
      alternating(second, std::numeric_limits<float>::denorm_min()),
      join({tone(second, 0.5f), constant(480, nan), tone(second, 0.5f)}),
  };
  for (const auto &input : inputs) {
    for (const int sampleRate : {rate, 44100}) {
      EXPECT_LE(processor::polishGeneratedAudio(input, sampleRate).size(), input.size());
      EXPECT_LE(processor::trimSilence(input, sampleRate, 0.04).size(), input.size());
      const auto prepared = processor::prepare(input, sampleRate, true, 12);
      EXPECT_FALSE(hasNonFinite(prepared.samples));
      const auto report = processor::generatedAudioQuality(input, sampleRate);
      EXPECT_TRUE(std::isfinite(report.anomalyScore));
      if (hasNonFinite(input)) {
        EXPECT_EQ(report, worstCase);
      }
      // Rules out NaN alone; an infinite result would pass.
      EXPECT_FALSE(std::isnan(processor::crestFactor(input)));
      EXPECT_FALSE(std::isnan(processor::maximumSampleJumpRatio(input)));
    }
  }
}

} // namespace
