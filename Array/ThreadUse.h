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
// times it: the process's first memory-bound steps try all threads, three quarters and half of
// them in turn, a few steps each, and the steps after take the count whose steps were fastest
// (by median). The choice holds for the rest of the process, or until the pool's size changes.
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
  long long start_;
};

} // namespace nd
