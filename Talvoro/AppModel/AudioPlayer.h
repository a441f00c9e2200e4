#pragma once

#include <filesystem>
#include <functional>
#include <memory>

// One audio file loaded for playback through the system's output. Lives on the main thread;
// destroying it stops the sound.
class AudioPlayer {
public:
  virtual ~AudioPlayer() = default;

  // The file it was opened on.
  virtual const std::filesystem::path &url() const = 0;

  // Starts, or resumes from the current position.
  virtual void play() = 0;
  virtual void pause() = 0;
  // Producing sound: false while paused, stopped, after the end and after a failure, even when
  // the platform still reports a playing state.
  virtual bool isPlaying() const = 0;

  // The position in seconds; once the end has been reached, the duration.
  virtual double currentTime() const = 0;
  virtual void setCurrentTime(double seconds) = 0;
  // The file's length in seconds; 0 while not known yet.
  virtual double duration() const = 0;

  // `durationChanged` is called when the length becomes known, `failed` when the file turns out
  // not to be playable after all (no decoder for it, a damaged file, no output). Both on the main
  // thread; either may be empty.
  virtual void observe(std::function<void()> durationChanged, std::function<void()> failed) = 0;
};

// Opens a player on a file; none when the file cannot be opened.
using AudioPlayerFactory =
    std::function<std::unique_ptr<AudioPlayer>(const std::filesystem::path &file)>;
