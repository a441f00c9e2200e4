/*
 * Passes captured samples to the WAV writer and sums their squares for the level meter until the
 * recording ends. A full frame limit, an input failure or a write failure leads through
 * finishByItself(), which reports the end, while stop() calls end() directly and reports nothing.
 * isRecording_ gates both paths, so a recording ends once however many causes coincide.
 */
#include "Platform/AudioRecorder.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

constexpr double silentPower = -160;

} // namespace

AudioRecorder::AudioRecorder(AudioInput &input, std::filesystem::path file)
    : input_(input)
    , url_(std::move(file))
    , writer_(url_, AudioInput::sampleRate) {}

AudioRecorder::~AudioRecorder() {
  stop();
}

AudioInput::StartResult AudioRecorder::record(std::chrono::seconds maximumDuration) {
  // Negative durations count as zero; 60 seconds give 2,880,000 frames.
  frameLimit_ =
      static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(maximumDuration.count(), 0)) *
      AudioInput::sampleRate;
  const auto result =
      input_.start([this](auto samples) { receive(samples); }, [this] { finishByItself(false); });
  isRecording_ = result == AudioInput::StartResult::started;
  return result;
}

void AudioRecorder::stop() {
  if (isRecording_) {
    end();
  }
}

double AudioRecorder::currentTime() const {
  return static_cast<double>(writer_.frameCount()) / AudioInput::sampleRate;
}

void AudioRecorder::updateMeters() {
  // Without new samples the previous level stays.
  if (meteredFrames_ == 0) {
    return;
  }
  const double meanSquare = sumOfSquares_ / static_cast<double>(meteredFrames_);
  // A constant sample of 0.5 has a mean square of 0.25, about -6 dB. Zero is kept from the
  // logarithm.
  averagePower_ = meanSquare > 0 ? std::max(10 * std::log10(meanSquare), silentPower) : silentPower;
  sumOfSquares_ = 0;
  meteredFrames_ = 0;
}

void AudioRecorder::receive(std::span<const std::int16_t> samples) {
  if (!isRecording_) {
    return;
  }
  // The last block is cut to fit: with 100 frames left, a block of 480 keeps 100.
  const std::uint64_t room = frameLimit_ - writer_.frameCount();
  const auto kept =
      samples.first(static_cast<std::size_t>(std::min<std::uint64_t>(room, samples.size())));
  try {
    writer_.append(kept);
  } catch (const std::exception &) {
    finishByItself(false);
    return;
  }
  for (std::int16_t sample : kept) {
    const double value = sample / 32768.0;
    sumOfSquares_ += value * value;
  }
  meteredFrames_ += kept.size();
  if (writer_.frameCount() >= frameLimit_) {
    finishByItself(true);
  }
}

void AudioRecorder::finishByItself(bool successfully) {
  if (!isRecording_) {
    return;
  }
  const bool completed = end();
  // The handler may destroy this recorder, so it is called from a copy and nothing follows.
  const FinishHandler handler = finishHandler_;
  if (handler) {
    handler(successfully && completed);
  }
}

bool AudioRecorder::end() {
  // Cleared before the input stops, so a handler called meanwhile returns at once.
  isRecording_ = false;
  input_.stop();
  try {
    writer_.finish();
    return true;
  } catch (const std::exception &) {
    return false;
  }
}
