/*
 * Decodes an audio file twice, once to count its frames and once to fold them into a fixed number
 * of peaks. The entry point turns decoder errors into an empty result, and the background form
 * runs that same function on a private thread pool.
 */
#include "Talvoro/Interface/WaveformSampler.h"

#include "Qwen3TTS/Core/AudioFileDecoder.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace WaveformSampler {
namespace {

using qwen3tts::AudioFileDecoder;

// Frames beyond this are not read, as a platform audio buffer could not hold them.
constexpr std::uint64_t maximumFrames = 4294967295;

// Both passes decode with these options, so the counted frames and the scanned frames agree.
AudioFileDecoder::Options firstChannel() {
  AudioFileDecoder::Options options;
  options.channels = qwen3tts::ChannelSelection::first;
  options.endFrame = maximumFrames;
  return options;
}

std::uint64_t frameCount(const std::filesystem::path &file) {
  AudioFileDecoder decoder(file, firstChannel());
  std::uint64_t frames = 0;
  for (auto chunk = decoder.next(); !chunk.empty(); chunk = decoder.next()) {
    frames += chunk.size();
  }
  return frames;
}

// Two passes over the file, the first only counting, so that memory stays bounded whatever length
// the file has.
std::vector<float> peaks(const std::filesystem::path &file, std::size_t count) {
  const std::uint64_t frames = frameCount(file);
  if (frames == 0) {
    return {};
  }
  // With 1000 frames and a count of 300, a bucket is 3 frames, 900 are scanned and the last 100
  // ignored. With 5 frames and a count of 8, a bucket is 1 frame and the last three peaks stay 0.
  const std::uint64_t bucket = std::max<std::uint64_t>(frames / count, 1);
  const std::uint64_t scanned = std::min<std::uint64_t>(frames, bucket * count);
  std::vector<float> result(count, 0.0f);
  AudioFileDecoder decoder(file, firstChannel());
  std::uint64_t frame = 0;
  for (auto chunk = decoder.next(); !chunk.empty() && frame < scanned; chunk = decoder.next()) {
    for (const float sample : chunk) {
      // A chunk may straddle the end of the scan; going on would index result at count, one past
      // its last peak.
      if (frame >= scanned) {
        break;
      }
      float &peak = result[frame / bucket];
      peak = std::max(peak, std::min(std::fabs(sample), 1.0f));
      ++frame;
    }
  }
  return result;
}

// Never deleted, so no pool destructor waits for a running read at exit.
QThreadPool &utilityPool() {
  static QThreadPool *pool = [] {
    auto *created = new QThreadPool;
    created->setThreadPriority(QThread::LowPriority);
    return created;
  }();
  return *pool;
}

} // namespace

std::vector<float> samples(const std::filesystem::path &file, std::size_t count) {
  if (count == 0) {
    return {};
  }
  try {
    return peaks(file, count);
  } catch (const qwen3tts::AudioFileDecoderError &) {
    return {};
  }
}

QFuture<std::vector<float>> samplesInBackground(std::filesystem::path file, std::size_t count) {
  return QtConcurrent::run(&utilityPool(),
                           [file = std::move(file), count] { return samples(file, count); });
}

} // namespace WaveformSampler
