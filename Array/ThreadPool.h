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
using RangeBody = void (*)(const void *context, std::int64_t begin, std::int64_t end);
void parallelForImpl(std::int64_t count, std::int64_t grain, RangeBody body, const void *context);
} // namespace detail

// Calls body(begin, end) on disjoint ranges that together cover [0, count), spread over the
// process-wide pool, and returns when all are done. Each range holds at least `grain` indices
// (but the last), so work below about 2 × grain stays on the calling thread. Runs everything
// inline when nested in another parallelFor or when the pool is busy with another caller's
// work. The first exception a body throws is rethrown here after the others finish.
//
// Bodies must write disjoint outputs: how the range is split depends on the thread count, and
// results must not.
template <class Body> void parallelFor(std::int64_t count, std::int64_t grain, const Body &body) {
  detail::parallelForImpl(
      count, grain,
      [](const void *context, std::int64_t begin, std::int64_t end) {
        (*static_cast<const Body *>(context))(begin, end);
      },
      &body);
}

} // namespace nd
