#pragma once

#include <chrono>
#include <functional>
#include <memory>

// Calls a function at a fixed interval on the thread that started it, until stopped.
class RepeatingTimer {
public:
  virtual ~RepeatingTimer() = default;

  // Starts calling `tick` every `interval`, replacing an earlier start; `tick` may call stop().
  virtual void start(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
  // No tick follows; does nothing when stopped.
  virtual void stop() = 0;

  // A precise timer of the Qt event loop.
  static std::unique_ptr<RepeatingTimer> make();
};
