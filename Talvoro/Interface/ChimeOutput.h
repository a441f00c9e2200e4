#pragma once

#include <vector>

// The audio output that plays the launch chime: an engine that must be running, and one player on
// it that plays a mono 32-bit float buffer at 44,100 Hz once from its start.
class ChimeOutput {
public:
  virtual ~ChimeOutput() = default;

  virtual bool isRunning() const = 0;
  // Starts the engine; false when it refuses.
  virtual bool start() = 0;
  // Stops the player, discarding what it still had to play.
  virtual void stopPlayer() = 0;
  virtual void schedule(std::vector<float> samples) = 0;
  virtual void play() = 0;
};
