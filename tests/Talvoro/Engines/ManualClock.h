#pragma once

#include "TalvoroCore/Foundation/MonotonicClock.h"

#include <mutex>

// A monotonic clock that moves only when the test advances it. It wakes the one thread waiting on
// it, so that thread sees the new time.
class ManualClock final : public MonotonicClock {
public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void waitUntil(std::condition_variable &condition, std::unique_lock<std::mutex> &lock,
                 TimePoint deadline) const override {
    {
      std::lock_guard guard(mutex_);
      if (now_ >= deadline) {
        return;
      }
      waiter_ = &condition;
      waiterMutex_ = lock.mutex();
    }
    condition.wait(lock);
  }

  void advance(Duration duration) {
    std::condition_variable *waiter = nullptr;
    std::mutex *waiterMutex = nullptr;
    {
      std::lock_guard lock(mutex_);
      now_ += duration;
      waiter = waiter_;
      waiterMutex = waiterMutex_;
    }
    if (waiter) {
      // Taking the waiter's mutex means it is either waiting or has yet to read the time.
      std::lock_guard lock(*waiterMutex);
      waiter->notify_all();
    }
  }

private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  mutable std::condition_variable *waiter_ = nullptr;
  mutable std::mutex *waiterMutex_ = nullptr;
};
