#pragma once

#include "Platform/AudioInput.h"
#include "Platform/AudioRecorder.h"
#include "Talvoro/Foundation/RepeatingTimer.h"

#include <QObject>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

// Records the sample a new voice is cloned from: `Working/recording-<UUID>.wav`, 16-bit integer
// samples, one channel, 48 kHz, for 3 to 12 seconds, with the recorded time and the input level
// for the clone sheet. Lives on the main thread, like the microphone and the timer it drives.
class VoiceRecorder : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
  Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
  Q_PROPERTY(double level READ level NOTIFY levelChanged)
  Q_PROPERTY(QUrl recordedURL READ recordedURL NOTIFY recordedURLChanged)

public:
  // A recording stops by itself at the longest and is kept from the shortest (included).
  static constexpr std::chrono::seconds maximumDuration{12};
  static constexpr double minimumDuration = 3.0;
  static constexpr std::chrono::milliseconds meteringInterval{50};

  // `workingDirectory` gives the folder for recordings, created when missing, or throws.
  VoiceRecorder(std::unique_ptr<AudioInput> microphone,
                std::unique_ptr<RepeatingTimer> meteringTimer,
                std::function<std::filesystem::path()> workingDirectory, QObject *parent = nullptr);
  ~VoiceRecorder() override;

  // Discards a running recording, then starts a new one. Throws VoiceRecorderError
  // (permissionDenied when the system refuses the microphone, couldNotStart when it cannot be
  // opened) and passes on the errors of the working folder and of creating the file.
  void start();

  // Ends the running recording and returns its file when at least three seconds long; otherwise
  // deletes the file and throws recordingTooShort. Throws couldNotStart when nothing is recording.
  std::filesystem::path finish();

  // Ends a running recording whatever its length, keeping the file, or deleting it when
  // `discard` is true. Does nothing when nothing is recording.
  void stop(bool discard);

  bool isRecording() const { return isRecording_; }
  // Seconds recorded: the last metering reading, or the length when the recording ended.
  double duration() const { return duration_; }
  // The input level for the level bars, 0 to 1.
  double level() const { return level_; }
  // The finished recording; empty when there is none.
  QUrl recordedURL() const { return recordedURL_; }

  // The level shown for an average power in decibels: 0 dB gives 1, -34 dB gives 0.1.
  static double meterLevel(double averagePower);

signals:
  void isRecordingChanged();
  void durationChanged();
  void levelChanged();
  void recordedURLChanged();

private:
  void startMetering();
  void meter();
  // Ends the recording's state, shared by every way a recording ends; `url` becomes the
  // recorded file when given.
  void finishState(const std::optional<std::filesystem::path> &url);
  void recorderDidFinish(bool successfully);

  void setIsRecording(bool value);
  void setDuration(double value);
  void setLevel(double value);
  void setRecordedURL(const QUrl &value);

  std::unique_ptr<AudioInput> microphone_;
  std::unique_ptr<RepeatingTimer> meteringTimer_;
  std::function<std::filesystem::path()> workingDirectory_;
  // Declared after the microphone it records from, so it is destroyed first.
  std::unique_ptr<AudioRecorder> recorder_;
  bool isRecording_ = false;
  double duration_ = 0;
  double level_ = 0;
  QUrl recordedURL_;
};
