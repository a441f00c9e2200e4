#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

// Pauses measured on a monotonic clock, so that a change of the wall clock neither shortens nor
// stretches them. Tests replace it to record pauses without waiting.
class MonotonicClock {
public:
  virtual ~MonotonicClock() = default;

  // Waits for `duration`, or less when `stop` is requested first; false when it was.
  virtual bool sleep(std::chrono::milliseconds duration, std::stop_token stop) = 0;

  // The system's steady clock.
  static std::shared_ptr<MonotonicClock> system();
};
