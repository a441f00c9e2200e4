#pragma once

// How many of the pool's threads a stretch of work takes. Results never depend on it: each
// output is computed by one thread in a fixed order whatever the count.

namespace nd {

enum class WorkBound {
  // Arithmetic (a prompt, the codec): every thread adds speed, so every thread takes part.
  multiplies,
  // Reading memory (a decoding step streams every weight once and multiplies each by one or a
  // few rows): beyond some count, more threads add little bandwidth and cost more in handing
  // out and joining each of the step's hundreds of jobs, so the count is measured.
  memory,
};

// While it lives, the calling thread's parallelFor jobs take the threads that serve `bound`.
// A memory-bound scope covers one step of work repeated many times (a decoding frame) and
// times it. Memory-bound steps run trials: three counts in turn, a few steps each, after which
// the steps take the count whose steps were fastest (by median). The process's first trial is
// of all threads, three quarters and half of them; every later one is of the count in use and
// one on either side of it, nearer after the count in use won and farther after a neighbour did,
// never below half of the pool.
// A trial comes a fixed number of steps after the last, or at once when a few steps in a row
// have taken half as long again as the count's own median, so that the count follows the
// machine's other work. Nor does a count go above the cores that other processes (and, in a
// virtual machine, the host's other guests) leave free, measured every quarter second, though
// never below half the pool: a change of that cap by a whole core starts a trial at once, around
// the count in use within the new cap (and the pool learns the free cores, for its polling). A
// step that threw, or one with a job that ran on the calling thread alone because another
// thread's job held the pool, times nothing. A change of the pool's size starts afresh.
class ThreadUse {
public:
  explicit ThreadUse(WorkBound bound);
  ~ThreadUse();
  ThreadUse(const ThreadUse &) = delete;
  ThreadUse &operator=(const ThreadUse &) = delete;

private:
  int saved_;
  int threads_;
  bool timed_;
  int exceptions_;
  long long busyPoolRuns_;
  long long start_;
};

} // namespace nd
