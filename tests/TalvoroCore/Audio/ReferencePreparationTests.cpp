/*
 * Checks how a reference recording becomes a clip: choosing a window when it is too long, trimming
 * silence, a high-pass, an optional noise gate and peak normalisation, plus the report on the
 * result. Many tests compare two runs of `prepare` that differ in one respect, such as the gate,
 * the limit or a pre-cut input, so the stages in common cancel out and one decision shows. Others
 * use signals whose frame levels and cut positions can be worked out by hand. Frames for trimming
 * are 10 ms, or 240 samples, and those for levels 50 ms, or 1,200 samples.
 */
#include "TalvoroCore/Audio/AudioSampleProcessor.h"

#include "tests/TalvoroCore/SyntheticSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace {

using namespace signals;
namespace processor = AudioSampleProcessor;

constexpr int rate = processor::targetSampleRate;
constexpr std::size_t second = secondsToSamples(1);
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// A NaN makes this false, since it equals nothing. Negative zero counts as zero, and an empty clip
// passes.
bool allZero(const Samples &samples) {
  return std::ranges::all_of(samples, [](float sample) { return sample == 0; });
}

// RMS over the samples from `start` up to but excluding `end`. The range must not be empty, or the
// division is 0 / 0. Summing in double keeps rounding over thousands of squares far below the
// tolerances used here.
float rms(const Samples &samples, std::size_t start, std::size_t end) {
  double sum = 0;
  for (std::size_t i = start; i < end; ++i) {
    sum += static_cast<double>(samples[i]) * samples[i];
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(end - start)));
}

TEST(ReferencePreparation, InputsWithoutSignalPassUnscaled) {
  struct Case {
    std::string name;
    Samples input;
    std::optional<double> maximumDuration;
    std::size_t size;
    AudioPreparationReport report;
  };
  // In the report the first value is the input peak and the last the duration in seconds. The
  // input peak is taken before the high-pass, so direct current reports 0.5 although the clip ends
  // up as zeros. Non-finite samples are already zero by then and report 0. Without any signal
  // there is no peak to scale by, and the clip must come out as exact zeros rather than as the
  // result of a division by zero.
  const Case cases[] = {
      {"empty", {}, 12, 0, {0, 0, 0, 0}},
      {"digital silence is not trimmed", silence(2 * second), 12, 2 * second, {0, 0, 0, 2}},
      {"long silence keeps the first window", silence(20 * second), 12, 12 * second, {0, 0, 0, 12}},
      {"direct current is removed by the high-pass",
       constant(second, 0.5f),
       std::nullopt,
       second,
       {0.5f, 0, 0, 1}},
      {"non-finite samples count as silence",
       join({constant(second / 2, nan), constant(second / 4, infinity),
             constant(second / 4, -infinity)}),
       12,
       second,
       {0, 0, 0, 1}},
  };
  for (const auto &c : cases) {
    const auto prepared = processor::prepare(c.input, rate, true, c.maximumDuration);
    EXPECT_EQ(prepared.samples.size(), c.size) << c.name;
    EXPECT_EQ(prepared.report, c.report) << c.name;
    EXPECT_TRUE(allZero(prepared.samples)) << c.name;
  }
}

TEST(ReferencePreparation, BestWindowIsTheLoudestOnAHalfSecondGrid) {
  // Half-second blocks of a loud tone with an irregular polarity: equally loud windows score
  // exactly alike, yet each holds different samples.
  Samples loudBlocks;
  // Thirty blocks make 15 s of equal level, so after the 5 s of quieter tone every window starting
  // between 5 and 8 s ties. The changing polarity makes the choice among them visible in the
  // samples.
  for (int block = 0; block < 30; ++block) {
    const bool flipped = ((0x2C7A9B3u >> block) & 1u) != 0;
    const Samples part = tone(second / 2, flipped ? -0.5f : 0.5f);
    loudBlocks.insert(loudBlocks.end(), part.begin(), part.end());
  }
  // 50 ms frames alternating between a tone of RMS 0.02 and silence: the same summed level as a
  // steady tone of RMS 0.01, with half as many frames above 0.008.
  Samples burst;
  // Gives 240 frames, or 12 s: exactly one window. The steady tone after it has all 240 frames
  // above 0.008 where the burst has 120, so a score from the summed level alone would tie and pick
  // the start at 0.
  for (int frame = 0; frame < 240; ++frame) {
    const Samples part = frame % 2 == 0 ? tone(1200, 0.02f * std::sqrt(2.0f)) : silence(1200);
    burst.insert(burst.end(), part.begin(), part.end());
  }
  struct Case {
    std::string name;
    Samples input;
    double bestStart;
    double otherStart;
  };
  const Case cases[] = {
      {"of equally loud windows the earliest wins", join({tone(5 * second, 0.1f), loudBlocks}), 5,
       5.5},
      {"sustained speech beats a burst of the same level",
       join({burst, tone(12 * second, 0.01f * std::sqrt(2.0f))}), 12, 0},
  };
  for (const auto &c : cases) {
    // Cuts the expected window out by hand and prepares it without a limit. The remaining stages
    // then see the same samples as after a correct choice, so the results must match exactly.
    const auto windowAt = [&](double start) {
      const std::size_t first = secondsToSamples(start);
      return processor::prepare(slice(c.input, first, first + 12 * second), rate, false,
                                std::nullopt);
    };
    const auto prepared = processor::prepare(c.input, rate, false, 12);
    EXPECT_EQ(prepared.samples, windowAt(c.bestStart).samples) << c.name;
    EXPECT_EQ(prepared.report, windowAt(c.bestStart).report) << c.name;
    // Shows that the case can tell the windows apart; if both gave the same clip, the equality
    // above would prove nothing.
    EXPECT_NE(prepared.samples, windowAt(c.otherStart).samples) << c.name;
  }
}

TEST(ReferencePreparation, InputWithinTheMaximumIsNotWindowed) {
  // 12 s is the boundary itself: a clip exactly as long as the limit must pass whole.
  for (const double seconds : {10.0, 12.0}) {
    const Samples input = tone(secondsToSamples(seconds), 0.4f);
    const auto windowed = processor::prepare(input, rate, true, 12);
    const auto whole = processor::prepare(input, rate, true, std::nullopt);
    EXPECT_EQ(windowed.samples, whole.samples) << seconds;
    EXPECT_EQ(windowed.report.duration, seconds);
  }
}

TEST(ReferencePreparation, MaximumDurationIsGuarded) {
  struct Case {
    double maximumDuration;
    std::size_t size;
  };
  // The limit is turned into a number of samples, and converting a double that is NaN or too large
  // for an integer is undefined in C++. With 1e300 s the product is about 2.4e304, so it has to be
  // bounded before the conversion. Limits that are zero, negative or NaN still leave one sample,
  // which gives a duration of 1 / 24000 s.
  const Case cases[] = {
      {12, 2 * second}, {std::numeric_limits<double>::infinity(), 2 * second}, {1e300, 2 * second},
      {0, 1}, // at least one sample
      {-3, 1},          {std::numeric_limits<double>::quiet_NaN(), 1},
  };
  const Samples input = tone(2 * second, 0.4f);
  for (const auto &c : cases) {
    const auto prepared = processor::prepare(input, rate, true, c.maximumDuration);
    EXPECT_EQ(prepared.samples.size(), c.size) << c.maximumDuration;
    EXPECT_EQ(prepared.report.duration, static_cast<double>(c.size) / rate) << c.maximumDuration;
  }
}

TEST(ReferencePreparation, TrimSilenceKeepsTheAudibleSpanWithPadding) {
  struct Case {
    std::string name;
    Samples input;
    double padding;
    std::size_t start;
    std::size_t end;
  };
  const Samples word = tone(second, 0.5f);
  const Samples wordInSilence = join({silence(second), word, silence(second)});
  // At 24 kHz, 0.04 s of padding is 960 samples, so the word from 24000 to 48000 is kept from
  // 23040 to 48960. Noise has an RMS of its amplitude over √3: 0.0693 gives 0.04, which lies above
  // the cap of 0.03 and stays audible, while 0.0433 gives 0.025. For that one 3.5 × 0.025 = 0.0875
  // is capped to 0.03, still above the noise, so it is cut. Where silence fills half of the clip,
  // the 20th percentile is 0 and the same noise is kept. If nothing is audible, or the span is
  // shorter than 12 frames, the input comes back whole.
  const Case cases[] = {
      {"0.1 s is never trimmed", join({silence(1200), tone(1200, 0.5f)}), 0.04, 0, 2400},
      {"40 ms of padding on each side", wordInSilence, 0.04, 23040, 48960},
      {"no padding cuts on frame edges", wordInSilence, 0, 24000, 48000},
      {"NaN padding counts as none", wordInSilence, std::numeric_limits<double>::quiet_NaN(), 24000,
       48000},
      {"infinite padding keeps everything", wordInSilence, std::numeric_limits<double>::infinity(),
       0, 3 * second},
      {"padding is clamped at the start", join({word, silence(second)}), 0.04, 0, 24960},
      {"padding is clamped at the end", join({silence(second / 2), tone(second / 2, 0.5f)}), 0.04,
       11040, 24000},
      {"a tone that never reaches the threshold",
       join({silence(second), tone(second, 0.00014f), silence(second)}), 0.04, 0, 3 * second},
      {"11 audible frames are too short a span",
       join({silence(second), tone(2640, 0.5f), silence(second)}), 0.04, 0, 2 * second + 2640},
      {"12 audible frames are enough", join({silence(second), tone(2880, 0.5f), silence(second)}),
       0.04, 23040, 27840},
      {"a loud background stays audible: the threshold is capped at 0.03",
       join({noise(second, 0.0693f), word, noise(second, 0.0693f, 2)}), 0, 0, 3 * second},
      {"the quiet level is the 20th percentile: here silence",
       join({silence(second), noise(second, 0.0433f), word, silence(second)}), 0, 24000, 72000},
      {"a steady background is cut: the threshold is 3.5 times its level",
       join({noise(second, 0.0433f), word, noise(second, 0.0433f, 2)}), 0, 24000, 48000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(processor::trimSilence(c.input, rate, c.padding), slice(c.input, c.start, c.end))
        << c.name;
  }
}

TEST(ReferencePreparation, NoiseGateOnlyWhenTheFloorAllowsIt) {
  const Samples word = tone(second / 2, 0.5f);
  // Words at both ends keep the gaps inside the clip, where the trim can't remove them and the
  // gate has to deal with them.
  const auto speechWith = [&](const Samples &gap, const Samples &secondGap) {
    return join({word, gap, word, secondGap, word});
  };
  struct Case {
    std::string name;
    Samples input;
    bool gated;
  };
  // The levels are RMS values: noise of amplitude 0.2 has about 0.115, above the limit of 0.08. In
  // the third case the tone has 0.04 and the noise 0.02, a ratio of 2 that falls short of 2.2.
  const Case cases[] = {
      {"a quiet floor", speechWith(noise(second, 0.01f), noise(second, 0.01f, 2)), true},
      {"a floor of 0.08 or more", speechWith(noise(second, 0.2f), noise(second, 0.2f, 2)), false},
      {"speech about twice the floor, below 2.2 times",
       join({tone(second, 0.0566f, 24), noise(second, 0.0346f), tone(second, 0.0566f, 24)}), false},
      {"digital silence leaves no floor", speechWith(silence(second), silence(second)), false},
  };
  for (const auto &c : cases) {
    const auto gated = processor::prepare(c.input, rate, true, 12);
    const auto plain = processor::prepare(c.input, rate, false, 12);
    // The two runs differ in the gate alone, so any difference between the clips means that it
    // acted.
    EXPECT_EQ(gated.samples != plain.samples, c.gated) << c.name;
  }
}

TEST(ReferencePreparation, NoiseGateLowersPausesByAtMost042AndOpensQuickly) {
  // Words start and end each clip, so the trim keeps it whole. In `twoPauses` pause A (RMS 0.001)
  // is shorter than a fifth of the clip, so the floor also takes in part of pause B (RMS 0.01):
  // A lies far below the gate threshold and B above it. In `steadyPause` the pause is a steady
  // tone, so the floor is exactly its level and the gain settles where the curve puts it.
  const Samples word = tone(second / 2, 0.5f);
  // With a floor near 0.0025 the gate threshold is 1.65 × 0.0025, about 0.0041, and the lower
  // bound 0.45 times that, about 0.0019. Pause A at 0.001 lies under both, and pause B at 0.01
  // above both.
  const Samples twoPauses =
      join({word, noise(second, 0.0017f), word, noise(3 * second, 0.017f, 2), tone(second, 0.5f)});
  const Samples steadyPause = join({word, tone(second, 0.01f * std::sqrt(2.0f), 24), word});
  struct Case {
    std::string name;
    const Samples &input;
    double from;
    double to;
    float gain;
    float tolerance;
  };
  // The windows leave the gate time to settle: 1.45 to 1.5 s is the last 50 ms of the first pause,
  // and 2.5 s is half a second into pause B. The steady case works out as t = (1 - 0.7425) / (1.65
  // - 0.7425) = 0.284, then t² × (3 - 2t) = 0.196, and a gain of 0.42 + 0.58 × 0.196 = 0.5336. The
  // opening word averages 0.975 because its first frames are still partly closed.
  const Case cases[] = {
      {"a pause far below the threshold closes to 0.42", twoPauses, 1.45, 1.5, 0.42f, 0.005f},
      {"the next word opens within a few frames", twoPauses, 1.5, 2, 0.975f, 0.02f},
      {"a pause above the threshold stays", twoPauses, 2.5, 5, 1, 0.01f},
      // Threshold 1.65 and lower bound 0.45 × 1.65 times the level: t = 0.284 on the curve.
      {"a pause at the floor settles on the smooth curve", steadyPause, 1.45, 1.5, 0.5336f, 0.005f},
  };
  for (const auto &c : cases) {
    const auto gated = processor::prepare(c.input, rate, true, 12);
    const auto plain = processor::prepare(c.input, rate, false, 12);
    // The checks below index both clips at positions of the input, so a trimmed clip must end the
    // test here.
    ASSERT_EQ(gated.samples.size(), c.input.size()) << c.name;
    const std::size_t start = secondsToSamples(c.from);
    const std::size_t end = secondsToSamples(c.to);
    // Dividing by the ungated clip cancels the high-pass and the peak scaling and leaves the gain
    // of the gate. This relies on both runs being scaled alike, so the peak must lie where the
    // gate is open.
    EXPECT_NEAR(rms(gated.samples, start, end) / rms(plain.samples, start, end), c.gain,
                c.tolerance)
        << c.name;
    // An average could hide single samples pushed below the gate's minimum or raised above the
    // ungated clip. The bounds leave a little room for rounding around 0.42 and 1.
    for (std::size_t i = 0; i < c.input.size(); ++i) {
      ASSERT_GE(std::fabs(gated.samples[i]), 0.419f * std::fabs(plain.samples[i])) << c.name;
      ASSERT_LE(std::fabs(gated.samples[i]), 1.001f * std::fabs(plain.samples[i])) << c.name;
    }
  }
  // The mean of the quietest 24 of 120 frames: about 20 of pause A and 4 of pause B (the first
  // frame of A still holds the filter's decay).
  const float floor = processor::prepare(twoPauses, rate, true, 12).report.estimatedNoiseFloor;
  // The two bounds come to about 0.0024 and 0.0030: 20 frames of A with 4 of B, or 19 with 5, each
  // with 5 % of slack because the level of noise varies from frame to frame.
  EXPECT_GT(floor, (20 * 0.001f + 4 * 0.01f) / 24 * 0.95f);
  EXPECT_LT(floor, (19 * 0.001f + 5 * 0.01f) / 24 * 1.05f);
}

TEST(ReferencePreparation, PeakIsNormalisedWithAtMostTwelveTimesGain) {
  struct Case {
    std::string name;
    Samples input;
    float inputPeak;
    std::size_t size;
    float outputPeak;
    float tolerance;
  };
  // A 1 kHz tone faded in over 20 ms, so the high-pass has no onset transient; it then takes
  // about 1.5 % off the tone's level.
  Samples quiet = tone(second, 0.05f, 24);
  for (std::size_t i = 0; i < 480; ++i) {
    quiet[i] *= static_cast<float>(i) / 480;
  }
  // Reaching 0.92 from a peak of 0.05 would take a gain of 18.4; the limit of 12 gives 0.6, and
  // the tolerance covers the loss in the high-pass. The trimmed clip keeps 24,000 samples of tone
  // plus 960 on each side, hence 25,920.
  const Case cases[] = {
      {"a quiet clip gets the full gain", quiet, 0.05f, second, 0.6f, 0.02f},
      {"a loud clip is scaled down", tone(second, 1.5f, 24), 1.5f, second, 0.92f, 1e-6f},
      {"the duration is that of the trimmed clip",
       join({silence(second), tone(second, 0.3f, 24), silence(second)}), 0.3f, 25920, 0.92f, 1e-6f},
  };
  for (const auto &c : cases) {
    const auto prepared = processor::prepare(c.input, rate, true, 12);
    ASSERT_EQ(prepared.samples.size(), c.size) << c.name;
    EXPECT_EQ(prepared.report.duration, static_cast<double>(c.size) / rate) << c.name;
    // Exact because the peak is taken from the untouched input, before filter and gain.
    EXPECT_EQ(prepared.report.inputPeak, c.inputPeak) << c.name;
    EXPECT_NEAR(prepared.report.outputPeak, c.outputPeak, c.tolerance) << c.name;
    EXPECT_EQ(prepared.report.outputPeak, peak(prepared.samples)) << c.name;
    EXPECT_EQ(prepared.samples.front(), 0) << c.name; // the high-pass starts at 0
  }
}

TEST(ReferencePreparation, GainLimitKeepsQuietClipsInProportion) {
  // Below the limit the gain is the same constant for both clips, so halving the input halves
  // the output exactly.
  const Samples quiet = tone(second, 0.04f, 24);
  // Peaks of 0.04 and 0.02 times 12 give about 0.48 and 0.24, both under 0.92, so the limit
  // decides for each. Scaling to the peak would make the two clips equally loud instead. Halving a
  // float of this size is exact, which allows the strict comparison, and the gate is off because
  // its gain depends on the level.
  Samples quieter = quiet;
  for (float &sample : quieter) {
    sample *= 0.5f;
  }
  Samples expected = processor::prepare(quiet, rate, false, 12).samples;
  for (float &sample : expected) {
    sample *= 0.5f;
  }
  EXPECT_EQ(processor::prepare(quieter, rate, false, 12).samples, expected);
}

TEST(ReferencePreparation, DamagedSamplesNeverReachTheClip) {
  Samples zeroed = tone(2 * second, 0.4f);
  Samples damaged = zeroed;
  // Covers the very first sample, neighbours, a single sample and both infinities. Damaged samples
  // have to become zero before any stage uses them: in a filter that feeds back its own output,
  // one NaN would spread to everything after it. The clip must therefore equal the one made from
  // zeros, report included.
  const std::pair<std::size_t, float> damage[] = {
      {0, nan}, {300, nan}, {301, nan}, {12345, nan}, {40000, infinity}, {40001, -infinity}};
  for (const auto &[index, value] : damage) {
    damaged[index] = value;
    zeroed[index] = 0;
  }
  const auto fromDamaged = processor::prepare(damaged, rate, true, 12);
  const auto fromZeroed = processor::prepare(zeroed, rate, true, 12);
  EXPECT_EQ(fromDamaged.samples, fromZeroed.samples);
  EXPECT_EQ(fromDamaged.report, fromZeroed.report);

  // Finite samples near the float limit overflow the filter; the clip still holds only numbers.
  const Samples huge = join({tone(second, 0.4f), alternating(2400, 3e38f), tone(second, 0.4f)});
  // These samples are finite, so replacing non-finite input doesn't catch them; the overflow
  // arises later, inside the processing.
  const auto prepared = processor::prepare(huge, rate, true, 12);
  // The comparison is false for NaN as well, so this one bound rules out NaN, infinities and
  // oversized samples.
  EXPECT_TRUE(
      std::ranges::all_of(prepared.samples, [](float sample) { return std::fabs(sample) <= 1; }));
  EXPECT_TRUE(std::isfinite(prepared.report.outputPeak));
}

} // namespace
