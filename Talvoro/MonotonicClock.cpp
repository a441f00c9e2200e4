/*
 * Supplies the steady clock as one shared, stateless instance, created on the first call to
 * `system`.
 */
#include "Talvoro/MonotonicClock.h"

namespace {

class SystemClock final : public MonotonicClock {
public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  void waitUntil(std::condition_variable &condition, std::unique_lock<std::mutex> &lock,
                 TimePoint deadline) const override {
    // No predicate is passed, so a spurious wakeup returns early and the caller must recheck its
    // condition.
    condition.wait_until(lock, deadline);
  }
};

} // namespace

std::shared_ptr<const MonotonicClock> MonotonicClock::system() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}
