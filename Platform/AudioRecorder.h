#pragma once

#include "Platform/AudioInput.h"
#include "Platform/PCMWAVFileWriter.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

// Records a microphone into a WAV file (16-bit integer samples, one channel, 48 kHz) for at most
// a given duration, and meters its input level.
class AudioRecorder {
public:
  // Called when the recording ends by itself: true when it reached its duration, false when the
  // input or the file failed. The handler may destroy the recorder. stop() never calls it.
  using FinishHandler = std::function<void(bool successfully)>;

  // Creates the file; throws std::system_error when it cannot be created.
  AudioRecorder(AudioInput &input, std::filesystem::path file);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder &) = delete;
  AudioRecorder &operator=(const AudioRecorder &) = delete;

  void setFinishHandler(FinishHandler handler) { finishHandler_ = std::move(handler); }

  // Starts recording for at most `maximumDuration`.
  AudioInput::StartResult record(std::chrono::seconds maximumDuration);

  // Ends the recording and completes the file; does nothing when not recording. A recording whose
  // file could not be written has already ended by itself.
  void stop();

  bool isRecording() const { return isRecording_; }
  // Seconds recorded so far; after the end, the length of the recording.
  double currentTime() const;
  const std::filesystem::path &url() const { return url_; }

  // Takes the level of the samples captured since the previous update.
  void updateMeters();
  // The level of the last update in decibels of full scale: 0 for a full-scale square wave,
  // -160 for silence or before any update.
  double averagePower() const { return averagePower_; }

private:
  void receive(std::span<const std::int16_t> samples);
  // Ends the recording and reports it; the last thing done before returning.
  void finishByItself(bool successfully);
  // Stops the input and completes the file; false when the file cannot be completed.
  bool end();

  AudioInput &input_;
  std::filesystem::path url_;
  PCMWAVFileWriter writer_;
  FinishHandler finishHandler_;
  bool isRecording_ = false;
  std::uint64_t frameLimit_ = 0;
  double sumOfSquares_ = 0;
  std::uint64_t meteredFrames_ = 0;
  double averagePower_ = -160;
};
