#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace nd {

// Threads that parallelFor uses, the calling thread included. Starts at the number of hardware
// threads.
int threadCount();

// Sets the number of threads (at least 1). Waits for running work to finish first; never call
// it from inside a parallelFor body.
void setThreadCount(int count);

namespace detail {
struct ReadAhead;
using RangeBody = void (*)(const void *context, std::int64_t begin, std::int64_t end);
void parallelForImpl(std::int64_t count, std::int64_t grain, RangeBody body, const void *context,
                     const ReadAhead *next);

// Threads (the caller included) that the calling thread's jobs take, at most the pool's; 0 for
// all of them. Set through ThreadUse; the other threads sit those jobs out, asleep once idle
// (a worker still busy with a job before the first limited one may take a chunk of it).
int jobThreads();
void setJobThreads(int threads);

// The machine's cores that no other work wants, as memory-bound steps last measured; 0 (the
// default) where nothing measured them. A job whose threads each have such a core polls longer
// before its threads sleep.
void setFreeCores(int cores);

// How many of the calling thread's jobs ran on it alone because another thread's job held the
// pool, so far.
long long busyPoolRuns();

// The indices [begin, end) that `thread` of `threads` takes first in parallelFor(count, grain);
// empty when the work stays on the calling thread.
std::pair<std::int64_t, std::int64_t> ownRange(std::int64_t count, std::int64_t grain, int threads,
                                               int thread);
} // namespace detail

// Calls body(begin, end) on disjoint ranges that together cover [0, count), spread over the
// process-wide pool, and returns when all are done. Each range holds at least `grain` indices
// (but the last), so work below about 2 × grain stays on the calling thread. Runs everything
// inline when nested in another parallelFor or when the pool is busy with another caller's
// work. The first exception a body throws is rethrown here after the others finish. Between
// jobs the threads poll for the next one a while before they sleep, longer where each of the
// job's threads has a free core (`detail::setFreeCores`). A thread's first job spread over the
// pool asks the scheduler for short slices for that thread, as the pool's own threads do, so
// that it gets a core back quickly after each wait.
//
// Bodies must write disjoint outputs: how the range is split depends on the thread count, and
// results must not.
//
// `next`, when given, describes the weights of the product expected to run next: each thread
// with no chunk left reads its share of them ahead into its cache (see Detail/ReadAhead.h).
template <class Body>
void parallelFor(std::int64_t count, std::int64_t grain, const Body &body,
                 const detail::ReadAhead *next = nullptr) {
  detail::parallelForImpl(
      count, grain,
      [](const void *context, std::int64_t begin, std::int64_t end) {
        (*static_cast<const Body *>(context))(begin, end);
      },
      &body, next);
}

} // namespace nd
