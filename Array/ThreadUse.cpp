#include "Array/ThreadUse.h"

#include "Array/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace nd {
namespace {

long long nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The memory-bound steps' thread count: tried, then chosen. Each candidate runs `stepsPerTrial`
// steps in a row (the first after a change pays for it too), `rounds` times in turn, so that a
// drift of the machine's load or of the steps' own cost (a growing cache) touches each alike.
class MemoryBoundThreads {
public:
  int forNextStep() {
    std::lock_guard lock(mutex_);
    const int pool = threadCount();
    if (pool != pool_) {
      restart(pool);
    }
    if (chosen_ > 0) {
      return chosen_;
    }
    return candidates_[trial()];
  }

  void stepTook(int threads, long long nanoseconds) {
    std::lock_guard lock(mutex_);
    if (chosen_ > 0 || threads != candidates_[trial()]) {
      return;
    }
    times_[trial()].push_back(nanoseconds);
    if (++step_ == rounds * stepsPerTrial * static_cast<int>(candidates_.size())) {
      choose();
    }
  }

private:
  static constexpr int stepsPerTrial = 2;
  static constexpr int rounds = 3;

  // The candidate whose turn the current step is.
  std::size_t trial() const {
    return static_cast<std::size_t>(step_ / stepsPerTrial) % candidates_.size();
  }

  void restart(int pool) {
    pool_ = pool;
    candidates_.clear();
    for (const int threads : {pool, (3 * pool + 3) / 4, (pool + 1) / 2}) {
      if (std::find(candidates_.begin(), candidates_.end(), threads) == candidates_.end()) {
        candidates_.push_back(threads);
      }
    }
    times_.assign(candidates_.size(), {});
    step_ = 0;
    chosen_ = candidates_.size() == 1 ? candidates_.front() : 0;
  }

  void choose() {
    long long best = 0;
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      std::vector<long long> &times = times_[c];
      std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2),
                       times.end());
      const long long median = times[times.size() / 2];
      if (chosen_ == 0 || median < best) {
        chosen_ = candidates_[c];
        best = median;
      }
    }
  }

  std::mutex mutex_;
  int pool_ = 0;
  std::vector<int> candidates_;
  std::vector<std::vector<long long>> times_; // per candidate, its steps' nanoseconds
  int step_ = 0;                              // of the trial
  int chosen_ = 0;                            // 0 while trying
};

MemoryBoundThreads &memoryBoundThreads() {
  static MemoryBoundThreads instance;
  return instance;
}

} // namespace

ThreadUse::ThreadUse(WorkBound bound)
    : saved_(detail::jobThreads())
    , threads_(bound == WorkBound::memory ? memoryBoundThreads().forNextStep() : 0)
    , timed_(bound == WorkBound::memory)
    , start_(timed_ ? nowNanoseconds() : 0) {
  detail::setJobThreads(threads_);
}

ThreadUse::~ThreadUse() {
  detail::setJobThreads(saved_);
  if (timed_) {
    memoryBoundThreads().stepTook(threads_, nowNanoseconds() - start_);
  }
}

} // namespace nd
