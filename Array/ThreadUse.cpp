#include "Array/ThreadUse.h"

#include "Array/OtherWork.h"
#include "Array/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <vector>

namespace nd {
namespace {

long long nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The memory-bound steps' thread count: tried, chosen, and tried again around the choice, never
// above the cores that other work leaves. Each candidate runs `stepsPerTrial` steps in a row (the
// first after a change pays for it too), `rounds` times in turn, so that a drift of the machine's
// load or of the steps' own cost (a growing cache) touches each alike.
class MemoryBoundThreads {
public:
  int forNextStep() {
    std::lock_guard lock(mutex_);
    const int pool = threadCount();
    if (pool != pool_) {
      restart(pool);
    }
    const double otherCores = otherWork_.cores();
    detail::setFreeCores(detail::freeCores(otherCores));
    const int cap = detail::threadsBeside(pool_, otherCores, cap_);
    if (cap != cap_) {
      cap_ = cap;
      spread_ = widest_;
      startTrial(trying() ? centre_ : chosen_);
    }
    return trying() ? candidates_[trial()] : chosen_;
  }

  void stepTook(int threads, long long nanoseconds) {
    std::lock_guard lock(mutex_);
    if (!trying()) {
      if (candidates_.size() > 1 && threads == chosen_) {
        hold(nanoseconds);
      }
      return;
    }
    if (threads != candidates_[trial()]) {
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
  // A trial costs the steps that run a slower neighbour, and the first step after each change of
  // count pays for the change. The cores that other work takes are measured apart (the cap), and
  // slow steps bring a trial at once, so the trials between only follow slow drifts: one in
  // about ten seconds of speech.
  static constexpr int stepsBetweenTrials = 120;
  // Steps in a row half as slow again as the chosen count's median: other work has taken cores,
  // and the count may be far from the best now, so the trial comes at once, at the widest spread.
  static constexpr int slowStepsForTrial = 3;

  bool trying() const { return chosen_ == 0; }

  // The candidate whose turn the current step is.
  std::size_t trial() const {
    return static_cast<std::size_t>(step_ / stepsPerTrial) % candidates_.size();
  }

  void hold(long long nanoseconds) {
    slowInARow_ = 2 * nanoseconds > 3 * chosenMedian_ ? slowInARow_ + 1 : 0;
    if (slowInARow_ == slowStepsForTrial) {
      spread_ = widest_;
      startTrial(chosen_);
    } else if (++held_ == stepsBetweenTrials) {
      startTrial(chosen_);
    }
  }

  void restart(int pool) {
    pool_ = pool;
    cap_ = pool;
    widest_ = std::max(1, pool / 4);
    spread_ = widest_;
    startTrial((3 * pool + 3) / 4);
  }

  // Tries `centre` (at most the cap) and the counts `spread_` above and below it, from the fewest
  // threads to the cap; a single candidate is chosen at once.
  void startTrial(int centre) {
    centre_ = std::min(centre, cap_);
    std::vector<int> candidates;
    for (const int threads : {centre_ + spread_, centre_, centre_ - spread_}) {
      const int within = std::clamp(threads, detail::fewestThreads(pool_), cap_);
      if (std::find(candidates.begin(), candidates.end(), within) == candidates.end()) {
        candidates.push_back(within);
      }
    }
    candidates_ = std::move(candidates);
    times_.assign(candidates_.size(), {});
    step_ = 0;
    held_ = 0;
    slowInARow_ = 0;
    chosen_ = candidates_.size() == 1 ? candidates_.front() : 0;
  }

  void choose() {
    long long best = 0;
    int fastest = 0;
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      std::vector<long long> &times = times_[c];
      std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2),
                       times.end());
      const long long median = times[times.size() / 2];
      if (fastest == 0 || median < best) {
        fastest = candidates_[c];
        best = median;
      }
    }
    // The next trial looks nearer when the count in use held, farther when the load moved it.
    spread_ = fastest == centre_ ? std::max(1, spread_ / 2) : std::min(widest_, spread_ * 2);
    chosen_ = fastest;
    chosenMedian_ = best;
    held_ = 0;
  }

  std::mutex mutex_;
  detail::OtherWork otherWork_;
  int pool_ = 0;
  int cap_ = 0;    // the most threads the cores left by other work take
  int widest_ = 1; // the largest spread, a quarter of the pool
  int spread_ = 1; // between the current trial's candidates
  int centre_ = 0; // the current trial's middle count
  std::vector<int> candidates_;
  std::vector<std::vector<long long>> times_; // per candidate, its steps' nanoseconds
  int step_ = 0;                              // of the trial
  int held_ = 0;                              // steps since the last choice
  int slowInARow_ = 0;                        // of them, the latest that were slow
  long long chosenMedian_ = 0;                // of the chosen count's steps in the trial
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
    , exceptions_(std::uncaught_exceptions())
    , busyPoolRuns_(detail::busyPoolRuns())
    , start_(timed_ ? nowNanoseconds() : 0) {
  detail::setJobThreads(threads_);
}

ThreadUse::~ThreadUse() {
  detail::setJobThreads(saved_);
  // A step cut short by an error, or run partly on one thread, says nothing of its count.
  if (timed_ && std::uncaught_exceptions() == exceptions_ &&
      detail::busyPoolRuns() == busyPoolRuns_) {
    memoryBoundThreads().stepTook(threads_, nowNanoseconds() - start_);
  }
}

} // namespace nd
