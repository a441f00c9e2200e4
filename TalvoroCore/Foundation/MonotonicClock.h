#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

// The steady clock behind idle releases and retry pauses, so that a change of the wall clock
// neither shortens nor stretches them. Tests override what they need to move time by hand or to
// record pauses without waiting.
class MonotonicClock {
public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~MonotonicClock() = default;

  virtual TimePoint now() const;

  // Blocks on `condition`, with `lock` held on entry and exit, until it is notified or `deadline`
  // has passed on this clock; may return early.
  virtual void waitUntil(std::condition_variable &condition, std::unique_lock<std::mutex> &lock,
                         TimePoint deadline) const;

  // Waits for `duration`, or less when `stop` is requested first; false when it was.
  virtual bool sleep(std::chrono::milliseconds duration, std::stop_token stop);

  // std::chrono::steady_clock.
  static std::shared_ptr<MonotonicClock> system();
};
