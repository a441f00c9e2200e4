/*
 * Runs jobs on one worker thread, which sleeps on a condition variable until the queue, the
 * delayed job or the stop flag changes. One mutex guards all three, and the worker releases it
 * while a job runs, so a job may itself submit, schedule or cancel.
 */
#include "Talvoro/Foundation/SerialExecutor.h"

// The thread starts at once, so worker_ has to stay the last member: everything run() uses must
// exist before it.
SerialExecutor::SerialExecutor(std::shared_ptr<const MonotonicClock> clock)
    : clock_(std::move(clock))
    , worker_([this] { run(); }) {}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void SerialExecutor::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Stamped under the lock, so submission times follow the queue's order.
    queue_.push_back({std::move(job), clock_->now()});
  }
  changed_.notify_all();
}

void SerialExecutor::scheduleDelayed(MonotonicClock::Duration delay, std::function<void()> job) {
  const MonotonicClock::TimePoint due = clock_->now() + delay;
  // Going through the queue lets jobs submitted earlier still see the previous delayed job.
  enqueue([this, due, job = std::move(job)]() mutable {
    std::lock_guard lock(mutex_);
    delayed_ = Delayed{std::move(job), due};
  });
}

void SerialExecutor::cancelDelayed() {
  std::lock_guard lock(mutex_);
  delayed_.reset();
}

void SerialExecutor::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    std::function<void()> job;
    // Tested before the delayed job, which is thereby dropped once the queue is empty.
    if (stopping_ && queue_.empty()) {
      return;
    }
    // With a job submitted at 10 s, a delayed job due at 10 s goes first and one due at 11 s stays
    // behind it.
    if (delayed_ && (queue_.empty() ? clock_->now() >= delayed_->due
                                    : delayed_->due <= queue_.front().submitted)) {
      job = std::move(delayed_->job);
      delayed_.reset();
    } else if (!queue_.empty()) {
      job = std::move(queue_.front().job);
      queue_.pop_front();
    } else if (delayed_) {
      clock_->waitUntil(changed_, lock, delayed_->due);
      continue;
    } else {
      changed_.wait(lock);
      continue;
    }
    lock.unlock();
    job();
    lock.lock();
  }
}
