/*
 * Cleans up speech clips and measures their quality, working on plain mono sample vectors without
 * keeping any state. Most decisions rest on the same scheme: cut the samples into short frames,
 * take a level per frame, and derive thresholds from percentiles of those levels, with fixed
 * floors for near-silent input. Reference clips are windowed, trimmed, filtered, optionally gated
 * and levelled, in that order, because each step measures what the one before it left. Generated
 * audio is cut to its speech, levelled and faded. The quality figures only read their samples.
 */
#include "TalvoroCore/Audio/AudioSampleProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace AudioSampleProcessor {
namespace {

using Index = std::int64_t;

// Truncates toward zero, saturating at the integer range, with NaN giving 0: a plain cast of a
// non-finite or out-of-range double is undefined behaviour.
Index truncated(double value) {
  // The largest 64-bit integer has no exact double, but 2^63 has, so the upper test must be >=
  // against this value.
  constexpr double limit = 9223372036854775808.0; // 2^63
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= limit) {
    return std::numeric_limits<Index>::max();
  }
  if (value <= -limit) {
    return std::numeric_limits<Index>::min();
  }
  return static_cast<Index>(value);
}

// A count of samples or frames from a signed length, clamped to 0...limit.
std::size_t clampedCount(Index value, std::size_t limit) {
  // The sign is tested before the cast, because a negative value would turn into a huge unsigned
  // one.
  return value <= 0 ? 0 : std::min(static_cast<std::size_t>(value), limit);
}

// max(sampleRate / perSecond, minimum) samples.
std::size_t frameLength(int sampleRate, int perSecond, int minimum) {
  // 24000 Hz at 100 frames per second gives 240 samples. A minimum of at least 1 matters at very
  // low rates: forEachFrame would not advance with a frame length of 0.
  return static_cast<std::size_t>(std::max(sampleRate / perSecond, minimum));
}

// Ascending, with NaN after every number: a strict weak order even over damaged samples.
bool ascending(float a, float b) {
  return a < b || (std::isnan(b) && !std::isnan(a));
}

// The element at `index` of the values sorted ascending.
float valueAtRank(std::vector<float> values, std::size_t index) {
  // Reorders its own copy, so the caller's levels stay in time order.
  std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(index), ascending);
  return values[index];
}

// min(count × numerator / denominator, count − 1): the index of a percentile; count is at least 1.
std::size_t percentileIndex(std::size_t count, std::size_t numerator, std::size_t denominator) {
  // Ten values at 4/5 give index 8, the ninth smallest; a single value gives index 0.
  return std::min(count * numerator / denominator, count - 1);
}

// Largest absolute value, 0 for none. NaN never wins, so one damaged sample cannot set the level
// of the rest.
float largestMagnitude(std::span<const float> values) {
  float largest = 0;
  for (const float value : values) {
    // The argument order matters: std::max returns its first argument when the comparison with NaN
    // is false.
    largest = std::max(largest, std::fabs(value));
  }
  return largest;
}

// Calls `visit(frame)` for consecutive frames of `frameSize` samples from index 0; the last one
// holds what is left.
template <typename Visit>
void forEachFrame(std::span<const float> samples, std::size_t frameSize, Visit visit) {
  for (std::size_t start = 0; start < samples.size(); start += frameSize) {
    visit(samples.subspan(start, std::min(frameSize, samples.size() - start)));
  }
}

// One level per frame in time order, none for empty input. A short last frame is divided by its
// own size, so it is not understated: 500 samples in frames of 240 give three levels, the last
// over 20 samples.
std::vector<float> frameRMS(std::span<const float> samples, std::size_t frameSize) {
  std::vector<float> values;
  forEachFrame(samples, frameSize, [&](std::span<const float> frame) {
    float sum = 0;
    for (const float sample : frame) {
      sum += sample * sample;
    }
    values.push_back(std::sqrt(sum / static_cast<float>(frame.size())));
  });
  return values;
}

// Sign changes between neighbours inside each frame, per pair; 0 counts as positive.
std::vector<float> frameZeroCrossingRates(std::span<const float> samples, std::size_t frameSize) {
  std::vector<float> rates;
  forEachFrame(samples, frameSize, [&](std::span<const float> frame) {
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < frame.size(); ++i) {
      crossings += (frame[i - 1] >= 0) != (frame[i] >= 0) ? 1 : 0;
    }
    // A frame of one sample has no pairs; the 1 avoids a division by zero and gives it a rate of
    // 0.
    const std::size_t pairs = std::max<std::size_t>(frame.size() - 1, 1);
    rates.push_back(static_cast<float>(crossings) / static_cast<float>(pairs));
  });
  return rates;
}

float median(std::vector<float> values) {
  if (values.empty()) {
    return 0;
  }
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::ranges::nth_element(values, middle, ascending);
  if (values.size() % 2 == 1) {
    return *middle;
  }
  // nth_element leaves the smaller half before the middle, so its largest element is the other
  // middle value: 1, 2, 3, 4 gives 2 and 3, hence 2.5.
  const float lower = *std::ranges::max_element(values.begin(), middle, ascending);
  return (lower + *middle) * 0.5f;
}

// --- Reference preparation ---

float windowScore(std::span<const float> window, std::size_t frameSize) {
  // The bonus per frame above 0.008 favours continuous speech over a short burst. Ten frames at
  // 0.02 score 0.2 + 0.15 = 0.35, while one frame at 0.3 among nine silent ones scores 0.3 + 0.015
  // = 0.315.
  float sum = 0;
  std::size_t loudFrames = 0;
  for (const float rms : frameRMS(window, frameSize)) {
    sum += rms;
    loudFrames += rms > 0.008f ? 1 : 0;
  }
  return sum + 0.015f * static_cast<float>(loudFrames);
}

// The loudest stretch of `maximumCount` samples on a half-second grid; ties go to the earliest.
std::vector<float> bestWindow(std::vector<float> samples, std::size_t maximumCount,
                              int sampleRate) {
  if (maximumCount >= samples.size()) {
    return samples;
  }
  // The lower bound of 2 keeps the hop at 1 or more, without which the loop below would not end.
  const auto hop = static_cast<std::size_t>(std::max(sampleRate, 2) / 2);
  const std::size_t frameSize = frameLength(sampleRate, 20, 1);
  float bestScore = -std::numeric_limits<float>::infinity();
  std::size_t bestStart = 0;
  for (std::size_t start = 0; start + maximumCount <= samples.size(); start += hop) {
    const float score = windowScore(std::span(samples).subspan(start, maximumCount), frameSize);
    if (score > bestScore) {
      bestScore = score;
      bestStart = start;
    }
  }
  const auto first = samples.begin() + static_cast<std::ptrdiff_t>(bestStart);
  return {first, first + static_cast<std::ptrdiff_t>(maximumCount)};
}

// First-order RC high-pass; the first output sample is always 0.
std::vector<float> highPass(std::vector<float> samples, int sampleRate, float cutoff) {
  const float rc = 1.0f / (cutoff * 6.2831855f);
  const float dt = 1.0f / static_cast<float>(sampleRate);
  // At 24000 Hz and a 75 Hz cutoff this is about 0.981; the closer to 1, the less of the low end
  // is removed.
  const float alpha = rc / (rc + dt);
  // Starting from the first sample treats the signal as having been there before the clip, so a
  // constant offset filters to 0 without a thump at the start.
  float previousInput = samples.empty() ? 0.0f : samples.front();
  float previousOutput = 0;
  for (float &sample : samples) {
    const float input = sample;
    previousOutput = alpha * ((previousOutput + input) - previousInput);
    previousInput = input;
    sample = previousOutput;
  }
  return samples;
}

// Mean level of the quietest fifth of the 50 ms frames.
float estimateNoiseFloor(std::span<const float> samples, int sampleRate) {
  auto rms = frameRMS(samples, frameLength(sampleRate, 20, 1));
  if (rms.empty()) {
    return 0;
  }
  // Twelve frames average the quietest two; fewer than five use just the quietest one.
  const std::size_t quietCount = rms.size() >= 5 ? rms.size() / 5 : 1;
  const auto quietEnd = rms.begin() + static_cast<std::ptrdiff_t>(quietCount);
  // Only the quiet end needs sorting, as nothing beyond it is read.
  std::ranges::partial_sort(rms, quietEnd, ascending);
  float sum = 0;
  for (auto it = rms.begin(); it != quietEnd; ++it) {
    sum += *it;
  }
  return sum / static_cast<float>(quietCount);
}

// The 80th percentile of the 20 ms frame levels.
float speechLevel(std::span<const float> samples, int sampleRate) {
  const auto rms = frameRMS(samples, frameLength(sampleRate, 50, 1));
  return rms.empty() ? 0.0f : valueAtRank(rms, percentileIndex(rms.size(), 4, 5));
}

// Downward expander on 10 ms frames. The gain never falls below 0.42 and opens faster than it
// closes, so word onsets survive and pauses only get quieter.
std::vector<float> smoothNoiseGate(std::vector<float> samples, float threshold, int sampleRate) {
  // Written as a negation so that a NaN threshold also leaves the clip as it is.
  if (samples.empty() || !(threshold > 0)) {
    return samples;
  }
  const std::size_t frameSize = frameLength(sampleRate, 100, 1);
  const auto rms = frameRMS(samples, frameSize);
  // Between this bound and the threshold the gain follows a smooth curve instead of a switch. For
  // a threshold of 0.02 the bound is 0.009, and a level of 0.0145, halfway between, gives t = 0.5
  // and a gain of 0.42 + 0.58 × 0.5 = 0.71.
  const float lowerBound = threshold * 0.45f;
  const float span = std::max(threshold - lowerBound, 0.00001f);
  const auto targetGain = [&](float level) {
    if (level >= threshold) {
      return 1.0f;
    }
    if (level <= lowerBound) {
      return 0.42f;
    }
    const float t = (level - lowerBound) / span;
    return 0.42f + 0.58f * t * t * (3.0f - 2.0f * t);
  };
  // Starting at the first frame's own target avoids an audible ramp at the beginning of the clip.
  float gain = targetGain(rms.front());
  for (std::size_t frame = 0; frame < rms.size(); ++frame) {
    const float target = targetGain(rms[frame]);
    // Each frame covers 34 percent of the way up but 5.5 percent of the way down: from 0.42
    // towards 1 the first step reaches about 0.617, from 1 towards 0.42 about 0.968.
    const float coefficient = target > gain ? 0.34f : 0.055f;
    gain = gain + (target - gain) * coefficient;
    // The last frame may be shorter than the others, so its end is bounded by the samples.
    const std::size_t end = std::min((frame + 1) * frameSize, samples.size());
    for (std::size_t i = frame * frameSize; i < end; ++i) {
      samples[i] *= gain;
    }
  }
  return samples;
}

// Scales the peak to 0.92 with at most 12 times gain. A product that is not a number (only an
// overflowed filter makes one) becomes silence rather than a damaged clip.
void normaliseReferencePeak(std::vector<float> &samples) {
  const float peak = largestMagnitude(samples);
  // Practically silent clips stay as they are, which also keeps the division below away from 0.
  if (!(peak > 0.00001f)) {
    return;
  }
  // A peak of 0.5 gets a gain of 1.84; a peak of 0.01 is held to 12 and ends at 0.12.
  const float gain = std::min(0.92f / peak, 12.0f);
  for (float &sample : samples) {
    const float scaled = gain * sample;
    // NaN is tested first because std::clamp would let it through.
    sample = std::isnan(scaled) ? 0.0f : std::clamp(scaled, -1.0f, 1.0f);
  }
}

// --- Generated audio ---

// 10 ms frame levels and zero-crossing rates of a generated waveform, judged against its 85th
// percentile level.
struct SpeechFrames {
  // Both vectors hold one entry per frame and must have the same length, as the tests below index
  // them with the same frame number.
  std::vector<float> rms;
  std::vector<float> zeroCrossingRates;
  float speech = 0;
  float active = 0;
  float loud = 0;

  std::size_t count() const { return rms.size(); }
  bool isSpeech(std::size_t frame) const { return rms[frame] >= speech; }
  bool isActive(std::size_t frame) const { return rms[frame] >= active; }
  bool isVoiced(std::size_t frame) const {
    // Voiced sound changes sign seldom compared with hiss or breath, so a low crossing rate tells
    // them apart.
    return isActive(frame) && zeroCrossingRates[frame] <= 0.24f;
  }
  bool isLoud(std::size_t frame) const { return rms[frame] >= loud; }
};

SpeechFrames measureFrames(std::vector<float> rms, std::vector<float> zeroCrossingRates) {
  // Needs at least one frame, and must be read before the levels are moved away below. A level of
  // 0.1 sets the speech threshold to 0.028, active to 0.01 and loud to 0.055; the fixed floors
  // take over for quiet clips.
  const float level = valueAtRank(rms, percentileIndex(rms.size(), 17, 20));
  return {std::move(rms), std::move(zeroCrossingRates), std::max(level * 0.28f, 0.0035f),
          std::max(level * 0.1f, 0.0015f), level * 0.55f};
}

// Frame count of `seconds` at the frame rate, truncated.
Index framesIn(double seconds, int sampleRate, std::size_t frameSize) {
  // With 240-sample frames at 24000 Hz, 0.18 s is 18 frames and 1.8 s is 180.
  return truncated(static_cast<double>(sampleRate) * seconds / static_cast<double>(frameSize));
}

// The first frame within the first 1.8 s that starts 0.18 s of sustained, voiced, loud speech.
// A click or breath before it is a false start.
std::optional<std::size_t> onsetFrame(const SpeechFrames &frames, int sampleRate,
                                      std::size_t frameSize) {
  const std::size_t searchEnd = clampedCount(framesIn(1.8, sampleRate, frameSize), frames.count());
  const auto windowLength =
      static_cast<std::size_t>(std::max(framesIn(0.18, sampleRate, frameSize), Index{8}));
  for (std::size_t onset = 0; onset < searchEnd; ++onset) {
    if (!frames.isActive(onset)) {
      continue;
    }
    // Near the end of the clip the window shrinks to the frames that are left.
    const std::size_t end = std::min(onset + windowLength, frames.count());
    std::size_t speech = 0;
    std::size_t voiced = 0;
    std::size_t loud = 0;
    for (std::size_t frame = onset; frame < end; ++frame) {
      speech += frames.isSpeech(frame) ? 1 : 0;
      voiced += frames.isVoiced(frame) ? 1 : 0;
      loud += frames.isLoud(frame) ? 1 : 0;
    }
    // Asks for eight speech frames, or all of a shorter window, with at least three voiced and two
    // loud ones. The frames need not be adjacent, so brief dips within a word are tolerated.
    if (speech >= std::min<std::size_t>(8, end - onset) && voiced > 2 && loud > 1) {
      return onset;
    }
  }
  return std::nullopt;
}

// Where the kept speech starts and ends, in frames.
std::pair<std::size_t, std::size_t> speechFrameSpan(const SpeechFrames &frames, int sampleRate,
                                                    std::size_t frameSize) {
  std::optional<std::size_t> firstSpeech;
  std::optional<std::size_t> lastSpeech;
  for (std::size_t frame = 0; frame < frames.count(); ++frame) {
    if (frames.isSpeech(frame)) {
      // Keeps the first hit, while the line after it moves on to the latest one.
      firstSpeech = firstSpeech.value_or(frame);
      lastSpeech = frame;
    }
  }
  // Falls back from a sustained onset to the first speech frame and then to the start of the clip.
  // The end is exclusive, hence the + 1 below.
  const std::size_t start =
      onsetFrame(frames, sampleRate, frameSize).value_or(firstSpeech.value_or(0));
  const std::size_t end = lastSpeech ? *lastSpeech + 1 : frames.count();
  return {start, end};
}

// Levels the peak to 0.89 with at most 4 times gain.
void normaliseGeneratedPeak(std::vector<float> &samples) {
  const float peak = largestMagnitude(samples);
  if (!(peak > 0.0001f)) {
    return;
  }
  // A peak of 0.1 is held to a gain of 4 and ends at 0.4. No clamp is needed afterwards, since the
  // peak itself cannot pass 0.89 beyond rounding.
  const float gain = std::min(0.89f / peak, 4.0f);
  for (float &sample : samples) {
    sample *= gain;
  }
}

// 8 ms linear fades in and out; the first and last samples become 0.
void fadeEdges(std::vector<float> &samples, int sampleRate) {
  // 192 samples at 24000 Hz. The limit of half the clip keeps the two fades from overlapping.
  const std::size_t fadeLength =
      clampedCount(truncated(static_cast<double>(sampleRate) * 0.008), samples.size() / 2);
  // The gain below divides by fadeLength - 1, which would be 0 for a single sample.
  if (fadeLength < 2) {
    return;
  }
  for (std::size_t i = 0; i < fadeLength; ++i) {
    const float gain = static_cast<float>(i) / static_cast<float>(fadeLength - 1);
    samples[i] *= gain;
    samples[samples.size() - 1 - i] *= gain;
  }
}

// Steps (one sudden difference) count once, one-sample spikes (two sudden differences) twice.
// The threshold follows the waveform's own typical difference, so bright audio is not penalised.
std::size_t jumpCount(const std::vector<float> &differences) {
  const std::size_t n = differences.size();
  // The scan looks at one difference before and two after the current one, so it needs four; this
  // also keeps n - 3 from wrapping around.
  if (n < 4) {
    return 0;
  }
  const float typical = median(differences);
  std::vector<float> deviations;
  deviations.reserve(n);
  for (const float difference : differences) {
    deviations.push_back(std::fabs(difference - typical));
  }
  // The median deviation barely reacts to the few jumps being looked for, so they do not raise
  // their own threshold. The 0.015 covers smooth clips whose deviation is close to 0.
  const float threshold = typical + std::max(20.0f * median(std::move(deviations)), 0.015f);
  const auto &d = differences;
  std::size_t count = 0;
  for (std::size_t j = 1; j <= n - 3;) {
    // The differences on either side of the pair, with a small floor so that near-silence does not
    // make every change stand out.
    const float outer = std::max({d[j - 1], d[j + 2], 0.0005f});
    const float spike = std::min(d[j], d[j + 1]);
    // A step stands alone: in 0.01, 0.01, 0.5, 0.01, 0.01 the threshold is 0.025 and the 0.5
    // counts once. With two neighbouring 0.5 values this test fails and the spike branch counts 2.
    if (d[j] > threshold && d[j] > 2.5f * std::max(d[j + 1], outer)) {
      count += 1;
      j += 1;
    } else if (spike > threshold && spike > 2.5f * outer) {
      count += 2;
      // Skips both differences of the spike, so the second is not counted again as a step.
      j += 2;
    } else {
      j += 1;
    }
  }
  return count;
}

struct ActiveFrameRates {
  // The defaults stand for a clip without any active frame, which is thereby rated poorly rather
  // than perfectly.
  double meanZeroCrossingRate = 1;
  double highFrequencyFraction = 1;
};

// Zero-crossing figures of the 20 ms frames at least a tenth as loud as the 80th percentile.
ActiveFrameRates activeFrameRates(std::span<const float> samples, int sampleRate) {
  // The minimum of 32 samples keeps the crossing rate meaningful at low sample rates.
  const std::size_t frameSize = frameLength(sampleRate, 50, 32);
  const auto rms = frameRMS(samples, frameSize);
  const auto rates = frameZeroCrossingRates(samples, frameSize);
  // Needs at least one frame; generatedAudioQuality() turns away clips shorter than three samples
  // before calling.
  const float level = valueAtRank(rms, percentileIndex(rms.size(), 4, 5));
  const float threshold = std::max(level * 0.1f, 0.0015f);
  double rateSum = 0;
  std::size_t activeFrames = 0;
  std::size_t highFrequencyFrames = 0;
  for (std::size_t frame = 0; frame < rms.size(); ++frame) {
    // Levels and rates come from the same frame size, so one index serves both. Pauses are left
    // out because their noise would inflate the crossing rate.
    if (rms[frame] >= threshold) {
      ++activeFrames;
      rateSum += static_cast<double>(rates[frame]);
      highFrequencyFrames += rates[frame] > 0.18f ? 1 : 0;
    }
  }
  if (activeFrames == 0) {
    return {};
  }
  const auto active = static_cast<double>(activeFrames);
  return {rateSum / active, static_cast<double>(highFrequencyFrames) / active};
}

} // namespace

PreparedSamples prepare(std::vector<float> samples, int sampleRate, bool reduceBackgroundNoise,
                        std::optional<double> maximumDuration) {
  if (samples.empty()) {
    return {};
  }
  // A damaged file decodes to NaN or infinity; as silence it cannot poison the stored clip.
  std::ranges::replace_if(
      samples, [](float sample) { return !std::isfinite(sample); }, 0.0f);
  if (maximumDuration) {
    // At least one sample, so that a zero or negative duration does not become an empty or
    // enormous window.
    const Index windowCount =
        std::max(truncated(static_cast<double>(sampleRate) * *maximumDuration), Index{1});
    // Chosen before trimming, so the limit applies to the raw recording and the trim can only
    // shorten the result further.
    samples = bestWindow(std::move(samples), static_cast<std::size_t>(windowCount), sampleRate);
  }
  auto clip = trimSilence(std::move(samples), sampleRate, 0.04);
  const float inputPeak = largestMagnitude(clip);
  // Filtered before the noise floor is measured, so rumble and constant offset do not pass for
  // noise or speech.
  clip = highPass(std::move(clip), sampleRate, 75);
  const float noiseFloor = estimateNoiseFloor(clip, sampleRate);
  const float level = speechLevel(clip, sampleRate);
  // Gates only when there is measurable noise and the speech stands clear of it; testing the floor
  // first also protects the division. A floor of 0.01 with speech at 0.1 gives a ratio of 10 and a
  // threshold of 0.0165.
  if (reduceBackgroundNoise && noiseFloor > 0.00001f && noiseFloor < 0.08f &&
      level / noiseFloor >= 2.2f) {
    clip =
        smoothNoiseGate(std::move(clip), std::min(noiseFloor * 1.65f, level * 0.55f), sampleRate);
  }
  normaliseReferencePeak(clip);
  // Built before the clip is moved into the result, because it still reads the clip's peak and
  // size.
  const AudioPreparationReport report{inputPeak, largestMagnitude(clip), noiseFloor,
                                      static_cast<double>(clip.size()) /
                                          static_cast<double>(sampleRate)};
  return {std::move(clip), report};
}

std::vector<float> trimSilence(std::vector<float> samples, int sampleRate, double padding) {
  // Clips of a tenth of a second or less are too short to judge and come back whole.
  if (samples.size() <= static_cast<std::size_t>(std::max(sampleRate / 10, 1))) {
    return samples;
  }
  const std::size_t frameSize = frameLength(sampleRate, 100, 1);
  const auto rms = frameRMS(samples, frameSize);
  const float loudest = largestMagnitude(rms);
  if (loudest <= 0.0001f) {
    return samples;
  }
  const float quiet = valueAtRank(rms, percentileIndex(rms.size(), 1, 5));
  // The threshold adapts to background and loudest frame but stays between 0.0015 and 0.03. A
  // quiet level of 0.001 with a loudest of 0.2 gives 0.012; a noisy quiet level of 0.02 would ask
  // for 0.07 and is held to 0.03.
  const float threshold = std::min(std::max({quiet * 3.5f, loudest * 0.06f, 0.0015f}), 0.03f);
  const auto audible = [threshold](float level) { return level >= threshold; };
  const auto first = std::ranges::find_if(rms, audible);
  // Possible in an even clip: if every frame sits at 0.01, the threshold becomes 0.03 and none
  // reaches it.
  if (first == rms.end()) {
    return samples;
  }
  const auto firstFrame = static_cast<std::size_t>(first - rms.begin());
  // The base of a reverse iterator lies one past the element found, hence the - 1. A match exists
  // because the forward search found one.
  const auto lastFrame = static_cast<std::size_t>(
      std::ranges::find_if(rms.rbegin(), rms.rend(), audible).base() - rms.begin() - 1);
  // 12 frames at 24000 Hz. Anything shorter is more likely a click than speech, so the clip is
  // kept whole instead of being cut down to it.
  const Index minimumFrames = std::max(
      truncated(static_cast<double>(sampleRate) * 0.12 / static_cast<double>(frameSize)), Index{2});
  if (static_cast<Index>(lastFrame - firstFrame + 1) < minimumFrames) {
    return samples;
  }
  const std::size_t pad =
      clampedCount(truncated(padding * static_cast<double>(sampleRate)), samples.size());
  const std::size_t onset = firstFrame * frameSize;
  // Compared before subtracting, since the unsigned difference would wrap around when the padding
  // reaches past the start.
  const std::size_t start = onset > pad ? onset - pad : 0;
  const std::size_t end = std::min((lastFrame + 1) * frameSize + pad, samples.size());
  if (start == 0 && end == samples.size()) {
    return samples;
  }
  return {samples.begin() + static_cast<std::ptrdiff_t>(start),
          samples.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::vector<float> polishGeneratedAudio(std::vector<float> samples, int sampleRate) {
  if (samples.size() <= static_cast<std::size_t>(std::max(sampleRate / 10, 1))) {
    return samples;
  }
  const std::size_t frameSize = frameLength(sampleRate, 100, 1);
  auto rms = frameRMS(samples, frameSize);
  // Without this, levelling would have only silence to work from.
  if (largestMagnitude(rms) <= 0.0001f) {
    return samples;
  }
  const SpeechFrames frames =
      measureFrames(std::move(rms), frameZeroCrossingRates(samples, frameSize));
  const auto [startFrame, endFrame] = speechFrameSpan(frames, sampleRate, frameSize);
  // Signed arithmetic keeps the cut inside the samples whatever the rate.
  const Index lead = truncated(static_cast<double>(sampleRate) * 0.03);
  const Index tail = truncated(static_cast<double>(sampleRate) * 0.06);
  // Keeps 30 ms before the onset and, below, 60 ms after the last speech, where words tend to fade
  // out. Frame 20 at 24000 Hz starts at sample 4800, so the cut falls at 4080.
  const Index start = std::max(static_cast<Index>(startFrame * frameSize) - lead, Index{0});
  const Index end =
      std::min(static_cast<Index>(endFrame * frameSize) + tail, static_cast<Index>(samples.size()));
  if (end <= start) {
    return samples;
  }
  std::vector<float> polished(samples.begin() + start, samples.begin() + end);
  // Levelled before fading, so the gain follows the speech as generated; the fades then bring both
  // ends to 0.
  normaliseGeneratedPeak(polished);
  fadeEdges(polished, sampleRate);
  return polished;
}

GeneratedAudioQualityReport generatedAudioQuality(std::span<const float> samples, int sampleRate) {
  const auto isFinite = [](float sample) { return std::isfinite(sample); };
  // Fixed figures replace a measurement here, since a NaN or infinity would spread through every
  // sum below.
  if (samples.size() < 3 || !std::ranges::all_of(samples, isFinite)) {
    return {0, 1, 1, 1, 100};
  }
  const auto sampleCount = static_cast<double>(samples.size());
  const auto clipped =
      std::ranges::count_if(samples, [](float sample) { return std::fabs(sample) >= 0.999999f; });
  const double clippedFraction = static_cast<double>(clipped) / sampleCount;

  std::vector<float> differences;
  differences.reserve(samples.size() - 1);
  for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
    differences.push_back(std::fabs(samples[i + 1] - samples[i]));
  }
  const double discontinuityFraction =
      static_cast<double>(jumpCount(differences)) / static_cast<double>(differences.size());

  const ActiveFrameRates rates = activeFrameRates(samples, sampleRate);
  // Crossing rates cost nothing up to 0.15 and 0.25, as ordinary speech has some. A clip of pure
  // zeros has no active frame, so its rates are 1 and it scores 60 × 0.85 + 20 × 0.75 = 66.
  const double anomalyScore = (500 * clippedFraction + 100 * discontinuityFraction) +
                              (60 * std::max(rates.meanZeroCrossingRate - 0.15, 0.0) +
                               20 * std::max(rates.highFrequencyFraction - 0.25, 0.0));
  return {clippedFraction, discontinuityFraction, rates.meanZeroCrossingRate,
          rates.highFrequencyFraction, anomalyScore};
}

// Peak over RMS level: a constant signal gives 1, and 0.8, 0, 0, 0 has an RMS of 0.4 and gives 2.
// Silence gives 0 instead of dividing by it.
double crestFactor(std::span<const float> samples) {
  if (samples.empty()) {
    return 0;
  }
  double peak = 0;
  double sumOfSquares = 0;
  for (const float sample : samples) {
    if (std::isfinite(sample)) {
      // Squared as a double, where even the largest float cannot overflow.
      const double value = sample;
      peak = std::max(peak, std::fabs(value));
      sumOfSquares += value * value;
    }
  }
  const double rms = std::sqrt(sumOfSquares / static_cast<double>(samples.size()));
  return rms > 0 ? peak / rms : 0;
}

// The largest step between neighbours relative to the peak, so loudness cancels out. It ranges
// from 0 to 2: the samples 0.5 and -0.5 step by 1 over a peak of 0.5.
double maximumSampleJumpRatio(std::span<const float> samples) {
  if (samples.size() < 2) {
    return 0;
  }
  float peak = 0;
  for (const float sample : samples) {
    if (std::isfinite(sample)) {
      peak = std::max(peak, std::fabs(sample));
    }
  }
  if (!(peak > 0)) {
    return 0;
  }
  float jump = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // Both neighbours must be finite; a pair with a damaged sample is skipped rather than bridged.
    if (std::isfinite(samples[i]) && std::isfinite(samples[i - 1])) {
      jump = std::max(jump, std::fabs(samples[i] - samples[i - 1]));
    }
  }
  return static_cast<double>(jump) / static_cast<double>(peak);
}

} // namespace AudioSampleProcessor
