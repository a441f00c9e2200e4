#pragma once

#include "TalvoroCore/Foundation/MonotonicClock.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// One worker thread that runs jobs one at a time in the order they were submitted, plus at most
// one delayed job. A delayed job that falls due before a job was submitted runs before that job;
// a job cancels it only by calling cancelDelayed() while it runs, and then only when it was not
// yet due at the job's submission. The destructor finishes every submitted job and drops the
// delayed one.
class SerialExecutor {
public:
  explicit SerialExecutor(std::shared_ptr<const MonotonicClock> clock);
  ~SerialExecutor();

  SerialExecutor(const SerialExecutor &) = delete;
  SerialExecutor &operator=(const SerialExecutor &) = delete;

  // Queues `job`; its result or exception arrives through the future.
  template <class Result> std::future<Result> submit(std::function<Result()> job) {
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
    std::future<Result> result = task->get_future();
    enqueue([task] { (*task)(); });
    return result;
  }

  // Queues a job that replaces the delayed job by `job`, due `delay` after this call. Returns at
  // once.
  void scheduleDelayed(MonotonicClock::Duration delay, std::function<void()> job);

  // Drops the delayed job. Only called from a running job.
  void cancelDelayed();

private:
  struct Queued {
    std::function<void()> job;
    MonotonicClock::TimePoint submitted;
  };
  struct Delayed {
    std::function<void()> job;
    MonotonicClock::TimePoint due;
  };

  void enqueue(std::function<void()> job);
  void run();

  std::shared_ptr<const MonotonicClock> clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  std::optional<Delayed> delayed_;
  bool stopping_ = false;
  std::thread worker_;
};
