#pragma once

#include "Talvoro/AppModel/AudioPlayer.h"

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QAudioOutput;
class QMediaPlayer;

// A file played through Qt Multimedia to the default audio output. The platform player learns
// the file's length and its failures asynchronously; a WAV file's length is read from its header
// at once, so that a seek right after opening lands where it was asked to.
class QtAudioPlayer final : public AudioPlayer {
public:
  // None when the file cannot be read.
  static std::unique_ptr<AudioPlayer> open(const std::filesystem::path &file);
  // The length in seconds that a RIFF WAVE file's header declares; 0 for any other file.
  static double declaredDuration(const std::filesystem::path &file);
  ~QtAudioPlayer() override;

  const std::filesystem::path &url() const override { return url_; }
  void play() override;
  void pause() override;
  bool isPlaying() const override;
  double currentTime() const override;
  void setCurrentTime(double seconds) override;
  double duration() const override;
  void observe(std::function<void()> durationChanged, std::function<void()> failed) override;

private:
  QtAudioPlayer(std::filesystem::path file, double headerDuration);
  bool isLoaded() const;
  void mediaStatusChanged();
  void fail();

  std::filesystem::path url_;
  double headerDuration_ = 0;
  bool failed_ = false;
  // A position asked for before the media was loaded, applied once it is.
  std::optional<double> pendingPosition_;
  std::function<void()> durationChanged_;
  std::function<void()> failedHandler_;
  std::unique_ptr<QAudioOutput> output_;
  std::unique_ptr<QMediaPlayer> player_;
  // Receives the platform player's notifications; declared last, so that none arrives once the
  // player is being destroyed.
  std::unique_ptr<QObject> receiver_;
};
