/*
 * Measures an audio file by decoding it to the end and counting frames, on the calling thread or
 * on a pool of its own.
 */
#include "Talvoro/Interface/AudioFileLength.h"

#include "Qwen3TTS/Core/AudioFileDecoder.h"

#include <QtConcurrent/QtConcurrentRun>

#include <cstdint>

namespace AudioFileLength {

// Created at first use and never deleted, so no pool destructor waits for running reads at exit.
QThreadPool &readingPool() {
  static QThreadPool *pool = new QThreadPool;
  return *pool;
}

std::optional<double> seconds(const std::filesystem::path &file) {
  try {
    qwen3tts::AudioFileDecoder::Options options;
    // With one channel decoded, a chunk's size is its number of frames.
    options.channels = qwen3tts::ChannelSelection::first;
    qwen3tts::AudioFileDecoder decoder(file, options);
    std::uint64_t frames = 0;
    for (auto chunk = decoder.next(); !chunk.empty(); chunk = decoder.next()) {
      frames += chunk.size();
    }
    return static_cast<double>(frames) / decoder.sampleRate();
  } catch (const qwen3tts::AudioFileDecoderError &) {
    return std::nullopt;
  }
}

QFuture<std::optional<double>> secondsInBackground(std::filesystem::path file) {
  return QtConcurrent::run(&readingPool(), [file = std::move(file)] { return seconds(file); });
}

} // namespace AudioFileLength
