#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// The clock that times an engine's idle release: the system's monotonic clock, or one a test
// moves by hand.
class MonotonicClock {
public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~MonotonicClock() = default;

  virtual TimePoint now() const = 0;

  // Blocks on `condition`, with `lock` held on entry and exit, until it is notified or `deadline`
  // has passed on this clock; may return early.
  virtual void waitUntil(std::condition_variable &condition, std::unique_lock<std::mutex> &lock,
                         TimePoint deadline) const = 0;

  // std::chrono::steady_clock.
  static std::shared_ptr<const MonotonicClock> system();
};
