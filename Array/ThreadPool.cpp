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
constexpr std::int64_t chunksPerThread = 4;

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

// One job at a time. Its chunks are split into one range per thread: each thread (the submitter
// is thread 0) takes the chunks of its own range first, through a counter no other thread
// touches meanwhile, then those left in the others'. The job lives on the submitter's stack; a
// worker announces itself in busy_ before it looks for the job, and the submitter withdraws the
// job and waits for busy_ to drain before it returns, so no worker ever reaches a job that is
// gone.
class ThreadPool {
public:
  ThreadPool() { start(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))); }
  ~ThreadPool() { stop(); }

  int threadCount() const { return threads_.load(); }

  void setThreadCount(int count) {
    std::lock_guard submit(submitMutex_);
    stop();
    start(std::max(1, count));
  }

  void run(std::int64_t count, std::int64_t grain, detail::RangeBody body, const void *context) {
    std::unique_lock submit(submitMutex_, std::try_to_lock);
    if (!submit.owns_lock() || insideParallelFor || workers_.empty()) {
      runInline(count, body, context);
      return;
    }
    const auto threads = static_cast<std::int64_t>(workers_.size()) + 1;
    Job job;
    job.body = body;
    job.context = context;
    job.count = count;
    // Several chunks per thread: on a busy machine a thread may lose its core mid-job, and the
    // others then take over its share instead of waiting for it.
    const std::int64_t pieces = threads * chunksPerThread;
    job.chunkSize = std::max({(count + pieces - 1) / pieces, grain, std::int64_t{1}});
    job.chunks = (count + job.chunkSize - 1) / job.chunkSize;
    if (job.chunks <= 1) {
      runInline(count, body, context);
      return;
    }
    for (std::int64_t t = 0; t < threads; ++t) {
      ranges_[static_cast<std::size_t>(t)].next.store(job.chunks * t / threads,
                                                      std::memory_order_relaxed);
      ranges_[static_cast<std::size_t>(t)].end = job.chunks * (t + 1) / threads;
    }
    job_.store(&job);
    generation_.fetch_add(1);
    if (sleepers_.load() > 0) {
      { std::lock_guard lock(mutex_); } // a worker between its check and its wait gets the notify
      wake_.notify_all();
    }
    insideParallelFor = true;
    work(job, 0);
    insideParallelFor = false;
    waitUntil([&job] { return job.finished.load(std::memory_order_acquire) == job.chunks; });
    job_.store(nullptr);
    waitUntil([this] { return busy_.load() == 0; });
    if (job.error) {
      std::rethrow_exception(job.error);
    }
  }

private:
  struct Job {
    detail::RangeBody body = nullptr;
    const void *context = nullptr;
    std::int64_t count = 0;
    std::int64_t chunkSize = 1;
    std::int64_t chunks = 0;
    alignas(64) std::atomic<std::int64_t> finished{0};
    std::mutex errorMutex;
    std::exception_ptr error; // guarded by errorMutex
  };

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

  // A range of chunks, on a cache line of its own.
  struct alignas(64) Range {
    std::atomic<std::int64_t> next{0};
    std::int64_t end = 0;
  };

  void work(Job &job, std::size_t thread) {
    std::int64_t done = 0;
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
      Range &range = ranges_[(thread + i) % ranges_.size()];
      while (range.next.load(std::memory_order_relaxed) < range.end) {
        const std::int64_t chunk = range.next.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= range.end) {
          break;
        }
        runChunk(job, chunk);
        ++done;
      }
    }
    if (done > 0) {
      job.finished.fetch_add(done, std::memory_order_acq_rel);
    }
  }

  static void runChunk(Job &job, std::int64_t chunk) {
    const std::int64_t begin = chunk * job.chunkSize;
    const std::int64_t end = std::min(job.count, begin + job.chunkSize);
    try {
      job.body(job.context, begin, end);
    } catch (...) {
      std::lock_guard lock(job.errorMutex);
      if (!job.error) {
        job.error = std::current_exception();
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
      busy_.fetch_add(1);
      if (Job *job = job_.load()) {
        work(*job, thread);
      }
      busy_.fetch_sub(1);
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
  std::vector<Range> ranges_; // one per thread; written by the submitter before it publishes
  std::atomic<int> threads_{1};
  // Apart, so that the workers' polling of one does not slow the changes of the others.
  alignas(64) std::atomic<bool> stopping_{false};
  alignas(64) std::atomic<std::uint64_t> generation_{0};
  alignas(64) std::atomic<Job *> job_{nullptr};
  alignas(64) std::atomic<int> busy_{0};     // workers that may be looking at job_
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
