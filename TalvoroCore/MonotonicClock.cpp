#include "TalvoroCore/MonotonicClock.h"

#include <condition_variable>
#include <mutex>

namespace {

class SteadyClock final : public MonotonicClock {
public:
  bool sleep(std::chrono::milliseconds duration, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing notifies: the wait ends at the time-out, measured on the steady clock, or at the
    // stop.
    woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
};

} // namespace

std::shared_ptr<MonotonicClock> MonotonicClock::system() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}
