#include "TalvoroCore/Foundation/MonotonicClock.h"

MonotonicClock::TimePoint MonotonicClock::now() const {
  return std::chrono::steady_clock::now();
}

void MonotonicClock::waitUntil(std::condition_variable &condition,
                               std::unique_lock<std::mutex> &lock, TimePoint deadline) const {
  condition.wait_until(lock, deadline);
}

bool MonotonicClock::sleep(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nothing notifies: the wait ends at the time-out, measured on the steady clock, or at the stop.
  woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

std::shared_ptr<MonotonicClock> MonotonicClock::system() {
  static const auto clock = std::make_shared<MonotonicClock>();
  return clock;
}
