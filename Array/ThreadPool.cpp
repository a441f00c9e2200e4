#include "Array/ThreadPool.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace nd {
namespace {

thread_local bool insideParallelFor = false;

// Decoding runs hundreds of short jobs per frame with a few microseconds of serial work between
// them; waking a sleeping thread costs more than that, and so does any lock the threads contend
// for. So jobs are handed out and joined through atomics only, and idle workers poll for a while
// (tens of microseconds) before they sleep.
constexpr int spinRounds = 8192;
constexpr std::int64_t chunksPerThread = 8;

template <class Condition> bool spinUntil(const Condition &condition) {
  for (int round = 0; round < spinRounds; ++round) {
    if (condition()) {
      return true;
    }
    _mm_pause();
  }
  return condition();
}

// Polls, then gives the core away between polls: the wait may be for a thread that lost its core.
template <class Condition> void waitUntil(const Condition &condition) {
  if (spinUntil(condition)) {
    return;
  }
  while (!condition()) {
    std::this_thread::yield();
  }
}

// One job at a time, in the pool's own slot. Its chunks are split into one range per thread:
// each thread (the submitter is thread 0) takes the chunks of its own range first, through a word
// no other thread touches meanwhile, then those left in the others'. A chunk is claimed by
// incrementing a range's word, which holds its next and end chunk, and the value the increment
// returns says which chunk was claimed, if any: a thread that arrives late, even while the slot
// is refilled for a newer job, claims either nothing or a chunk of the job whose fields it then
// sees. A job cannot end while a claimed chunk is unfinished, so the submitter waits for the
// chunks only, never for threads that merely looked.
class ThreadPool {
public:
  ThreadPool() {
    start(std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, maxThreads));
  }
  ~ThreadPool() { stop(); }

  int threadCount() const { return threads_.load(); }

  void setThreadCount(int count) {
    std::lock_guard submit(submitMutex_);
    stop();
    start(std::clamp(count, 1, maxThreads));
  }

  void run(std::int64_t count, std::int64_t grain, detail::RangeBody body, const void *context) {
    std::unique_lock submit(submitMutex_, std::try_to_lock);
    if (!submit.owns_lock() || insideParallelFor || workers_.empty()) {
      runInline(count, body, context);
      return;
    }
    const auto threads = static_cast<std::int64_t>(ranges_.size());
    // Several chunks per thread: on a busy machine a thread may lose its core mid-job, and the
    // others then take over its share instead of waiting for it.
    const std::int64_t pieces = threads * chunksPerThread;
    const std::int64_t chunkSize =
        std::max({(count + pieces - 1) / pieces, grain, std::int64_t{1}});
    const std::int64_t chunks = (count + chunkSize - 1) / chunkSize;
    if (chunks <= 1) {
      runInline(count, body, context);
      return;
    }
    job_.body = body;
    job_.context = context;
    job_.count = count;
    job_.chunkSize = chunkSize;
    job_.error = nullptr;
    finished_.store(0, std::memory_order_relaxed);
    for (std::int64_t t = 0; t < threads; ++t) {
      ranges_[static_cast<std::size_t>(t)].word.store(
          packRange(chunks * t / threads, chunks * (t + 1) / threads), std::memory_order_release);
    }
    generation_.fetch_add(1);
    if (sleepers_.load() > 0) {
      { std::lock_guard lock(mutex_); } // a worker between its check and its wait gets the notify
      wake_.notify_all();
    }
    insideParallelFor = true;
    work(0);
    insideParallelFor = false;
    waitUntil([&] { return finished_.load(std::memory_order_acquire) == chunks; });
    if (job_.error) {
      std::rethrow_exception(job_.error);
    }
  }

private:
  static constexpr int maxThreads = 1024;

  struct Job {
    detail::RangeBody body = nullptr;
    const void *context = nullptr;
    std::int64_t count = 0;
    std::int64_t chunkSize = 1;
    std::mutex errorMutex;
    std::exception_ptr error; // guarded by errorMutex
  };

  // A range's word: next chunk (high half) and end chunk (low half).
  struct alignas(64) Range {
    std::atomic<std::uint64_t> word{0};
  };
  static std::uint64_t packRange(std::int64_t next, std::int64_t end) {
    return static_cast<std::uint64_t>(next) << 32 | static_cast<std::uint64_t>(end);
  }
  static std::int64_t rangeNext(std::uint64_t word) {
    return static_cast<std::int64_t>(word >> 32);
  }
  static std::int64_t rangeEnd(std::uint64_t word) {
    return static_cast<std::int64_t>(word & 0xFFFFFFFFu);
  }

  static void runInline(std::int64_t count, detail::RangeBody body, const void *context) {
    if (count <= 0) {
      return;
    }
    const bool nested = insideParallelFor;
    insideParallelFor = true;
    try {
      body(context, 0, count);
    } catch (...) {
      insideParallelFor = nested;
      throw;
    }
    insideParallelFor = nested;
  }

  // Runs chunks while any are left, own range first.
  void work(std::size_t thread) {
    std::int64_t done = 0;
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
      std::atomic<std::uint64_t> &word = ranges_[(thread + i) % ranges_.size()].word;
      for (;;) {
        const std::uint64_t seen = word.load(std::memory_order_acquire);
        if (rangeNext(seen) >= rangeEnd(seen)) {
          break;
        }
        const std::uint64_t claimed =
            word.fetch_add(std::uint64_t{1} << 32, std::memory_order_acq_rel);
        if (rangeNext(claimed) >= rangeEnd(claimed)) {
          break;
        }
        runChunk(rangeNext(claimed));
        ++done;
      }
    }
    if (done > 0) {
      finished_.fetch_add(done, std::memory_order_acq_rel);
    }
  }

  void runChunk(std::int64_t chunk) {
    const std::int64_t begin = chunk * job_.chunkSize;
    const std::int64_t end = std::min(job_.count, begin + job_.chunkSize);
    try {
      job_.body(job_.context, begin, end);
    } catch (...) {
      std::lock_guard lock(job_.errorMutex);
      if (!job_.error) {
        job_.error = std::current_exception();
      }
    }
  }

  void workerLoop(std::size_t thread) {
    insideParallelFor = true;
    std::uint64_t seen = generation_.load();
    for (;;) {
      const auto called = [&] { return stopping_.load() || generation_.load() != seen; };
      if (!spinUntil(called)) {
        std::unique_lock lock(mutex_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, called);
        sleepers_.fetch_sub(1);
      }
      if (stopping_.load()) {
        return;
      }
      seen = generation_.load();
      work(thread);
    }
  }

  // Callers hold submitMutex_.
  void start(int threads) {
    stopping_.store(false);
    ranges_ = std::vector<Range>(static_cast<std::size_t>(threads));
    for (int i = 1; i < threads; ++i) {
      workers_.emplace_back([this, i] { workerLoop(static_cast<std::size_t>(i)); });
    }
    threads_.store(threads);
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_.store(true);
    }
    wake_.notify_all();
    for (std::thread &worker : workers_) {
      worker.join();
    }
    workers_.clear();
  }

  std::mutex submitMutex_; // held by the one caller whose job runs, and by setThreadCount
  std::mutex mutex_;       // only for sleeping and waking
  std::condition_variable wake_;
  std::vector<std::thread> workers_;
  std::atomic<int> threads_{1};
  Job job_;                   // written by the submitter before it publishes the ranges
  std::vector<Range> ranges_; // one per thread
  // Apart, so that the workers' polling of one does not slow the changes of the others.
  alignas(64) std::atomic<bool> stopping_{false};
  alignas(64) std::atomic<std::uint64_t> generation_{0};
  alignas(64) std::atomic<std::int64_t> finished_{0};
  alignas(64) std::atomic<int> sleepers_{0}; // workers blocked on wake_
};

ThreadPool &pool() {
  static ThreadPool instance;
  return instance;
}

} // namespace

int threadCount() {
  return pool().threadCount();
}
void setThreadCount(int count) {
  pool().setThreadCount(count);
}

namespace detail {
void parallelForImpl(std::int64_t count, std::int64_t grain, RangeBody body, const void *context) {
  pool().run(count, grain, body, context);
}
} // namespace detail

} // namespace nd
