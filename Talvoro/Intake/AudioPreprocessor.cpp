/*
 * Makes a reference clip from a source file. The wanted range becomes frame numbers at the clip
 * rate, the decoder delivers those frames, the sample processor prepares them, and the result is
 * written under a fresh name if it is long and loud enough. Decoder errors become this component's
 * own kinds, except read failures, which pass through. The check for an overlong source uses the
 * same decoder but only counts frames.
 */
#include "Talvoro/Intake/AudioPreprocessor.h"

#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "TalvoroCore/Audio/AudioSampleProcessor.h"
#include "TalvoroCore/Foundation/ApplicationFolders.h"
#include "TalvoroCore/Foundation/UUID.h"
#include "TalvoroCore/Localisation/AppLocalization.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Kind = AudioPreprocessorError::Kind;

constexpr int clipRate = AudioSampleProcessor::targetSampleRate;
constexpr double maximumClipSeconds = 12;
constexpr double minimumClipSeconds = 0.8;
constexpr float minimumClipPeak = 0.005f;
// 180 seconds at 24 kHz make 4,320,000 frames.
constexpr auto longestSourceFrames =
    static_cast<std::uint64_t>(AudioPreprocessor::longestSourceSeconds * clipRate);

// The English text is also the key that message() translates, so rewording one here needs the
// translations to follow.
const char *englishMessage(Kind kind) {
  switch (kind) {
  case Kind::unsupportedAudio:
    return trKey("This audio file cannot be read.");
  case Kind::conversionFailed:
    return trKey("Talvoro could not prepare this recording.");
  case Kind::noClearVoice:
    return trKey(
        "No clear voice was found in this sample. Choose a passage with one person speaking; "
        "background noise is fine, but music-only audio cannot be cloned.");
  }
  return "";
}

// Whole frames at the clip rate, truncated toward zero and saturated; NaN gives 0.
std::int64_t clipFrames(double seconds) {
  // At 24 kHz, 1.5 seconds give 36,000 frames.
  const double frames = seconds * clipRate;
  if (std::isnan(frames)) {
    return 0;
  }
  // Just below 2^63, about 9.22e18. Casting a double beyond the integer's range is undefined, so
  // such values are saturated before the cast.
  constexpr double limit = 9.2e18;
  if (frames >= limit) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (frames <= -limit) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(frames);
}

// The source's frames from startFrame up to endFrame, within its first longestSourceFrames.
std::vector<float> decode(const fs::path &source, std::uint64_t startFrame,
                          std::uint64_t endFrame) {
  using qwen3tts::AudioFileDecoderError;
  qwen3tts::AudioFileDecoder::Options options;
  options.sampleRate = clipRate;
  options.startFrame = startFrame;
  // A range from 170 to 200 seconds therefore ends at frame 4,320,000 and yields at most its first
  // ten seconds.
  options.endFrame = std::min(endFrame, longestSourceFrames);
  try {
    qwen3tts::AudioFileDecoder decoder(source, options);
    return decoder.readAll();
  } catch (const AudioFileDecoderError &error) {
    switch (error.kind()) {
    case AudioFileDecoderError::Kind::unreadable:
      throw AudioPreprocessorError(Kind::unsupportedAudio);
    case AudioFileDecoderError::Kind::conversionFailed:
    case AudioFileDecoderError::Kind::tooLong:
      throw AudioPreprocessorError(Kind::conversionFailed);
    case AudioFileDecoderError::Kind::readFailed:
      break;
    }
    // Rethrows the decoder's own exception, so a read failure reaches the caller with its details.
    throw;
  }
}

// The 24 kHz samples the clip is made from: those of the range when it selects any, else all the
// source gives. Only the range is held, and decoding stops at its end.
std::vector<float> sourceSamples(const fs::path &source, std::optional<TimeRange> range) {
  if (range) {
    const std::int64_t lower = clipFrames(range->lowerBound);
    const std::int64_t upper = clipFrames(range->upperBound);
    // A negative start counts as the beginning: -1 to 2 seconds selects frames 0 to 48,000.
    const auto start = static_cast<std::uint64_t>(std::max<std::int64_t>(lower, 0));
    // The sign is tested before the cast, because a negative end would turn into a huge unsigned
    // number. Empty and reversed ranges fail here and fall through to the whole source.
    if (upper > 0 && static_cast<std::uint64_t>(upper) > start) {
      auto kept = decode(source, start, static_cast<std::uint64_t>(upper));
      if (!kept.empty()) {
        return kept;
      }
      // The range starts at or after the end of the audio: all of it is kept.
    }
  }
  return decode(source, 0, longestSourceFrames);
}

} // namespace

AudioPreprocessorError::AudioPreprocessorError(Kind kind)
    : std::runtime_error(englishMessage(kind))
    , kind_(kind) {}

std::string AudioPreprocessorError::message() const {
  return tr(englishMessage(kind_));
}

namespace AudioPreprocessor {

PreparedReference prepare(const fs::path &sourceURL, bool reduceBackgroundNoise,
                          std::optional<TimeRange> preferredTimeRange) {
  auto samples = sourceSamples(sourceURL, preferredTimeRange);
  // The fallback to the whole source has already been tried, so the file gave no samples at all.
  if (samples.empty()) {
    throw AudioPreprocessorError(Kind::conversionFailed);
  }
  auto prepared = AudioSampleProcessor::prepare(std::move(samples), clipRate, reduceBackgroundNoise,
                                                maximumClipSeconds);
  // Judged on the report of the preparation rather than on the source, so a long recording can
  // still be refused. Values equal to the limits pass.
  if (prepared.report.duration < minimumClipSeconds ||
      prepared.report.outputPeak < minimumClipPeak) {
    throw AudioPreprocessorError(Kind::noClearVoice);
  }
  // The name is made only after the checks, so a refused sample leaves no clip behind.
  const fs::path clip = workingDirectory() / ("reference-" + UUID::random().uuidString() + ".wav");
  const auto frames = static_cast<std::int64_t>(prepared.samples.size());
  qwen3tts::saveAudioArray(
      nd::Array::fromBuffer(prepared.samples.data(), {frames}, nd::DType::float32), clipRate, clip);
  return {clip, prepared.report};
}

bool isClipped(const fs::path &sourceURL) {
  try {
    qwen3tts::AudioFileDecoder::Options options;
    options.sampleRate = clipRate;
    // One frame past the limit is enough to decide: 4,320,000 frames are not clipped, 4,320,001
    // are.
    options.endFrame = longestSourceFrames + 1;
    qwen3tts::AudioFileDecoder decoder(sourceURL, options);
    std::uint64_t frames = 0;
    // Only the current chunk is held while counting; an empty chunk marks the end.
    for (auto chunk = decoder.next(); !chunk.empty(); chunk = decoder.next()) {
      frames += chunk.size();
    }
    return frames > longestSourceFrames;
  } catch (const qwen3tts::AudioFileDecoderError &) {
    // Also the answer when decoding fails midway, whatever was counted until then.
    return false;
  }
}

fs::path workingDirectory() {
  const fs::path folder = ApplicationFolders::createdApplicationFolder() / "Working";
  ApplicationFolders::create(folder);
  return folder;
}

} // namespace AudioPreprocessor
