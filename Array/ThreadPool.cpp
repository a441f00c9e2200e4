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
// them; waking a sleeping thread costs more than that. So idle workers, and a submitter waiting
// for its job, poll for a while (tens of microseconds) before they block.
constexpr int spinRounds = 2048;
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

// One job at a time: the submitting thread and the workers that join take chunks from the job's
// counter. The job lives on the submitter's stack until every chunk is done and every worker has
// left it.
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
    bool sleepers = false;
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      generation_.fetch_add(1, std::memory_order_release);
      sleepers = sleepers_ > 0;
    }
    if (sleepers) {
      wake_.notify_all();
    }
    insideParallelFor = true;
    work(job);
    insideParallelFor = false;
    const auto complete = [&job] { return job.finished == job.chunks && job.participants == 0; };
    spinUntil(complete);
    std::unique_lock lock(mutex_);
    done_.wait(lock, complete);
    job_ = nullptr;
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
    std::atomic<std::int64_t> nextChunk{0};
    // Read by a spinning submitter; the changes that complete a job notify done_ under mutex_.
    std::atomic<std::int64_t> finished{0};
    std::atomic<int> participants{0}; // changes under mutex_
    std::exception_ptr error;         // guarded by mutex_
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

  void work(Job &job) {
    for (;;) {
      const std::int64_t chunk = job.nextChunk.fetch_add(1);
      if (chunk >= job.chunks) {
        return;
      }
      const std::int64_t begin = chunk * job.chunkSize;
      const std::int64_t end = std::min(job.count, begin + job.chunkSize);
      std::exception_ptr error;
      try {
        job.body(job.context, begin, end);
      } catch (...) {
        error = std::current_exception();
      }
      if (error) {
        std::lock_guard lock(mutex_);
        if (!job.error) {
          job.error = error;
        }
      }
      if (job.finished.fetch_add(1) + 1 == job.chunks) {
        std::lock_guard lock(mutex_); // the submitter checks under it before it blocks
        done_.notify_all();
      }
    }
  }

  void workerLoop() {
    insideParallelFor = true;
    std::uint64_t seen = 0;
    for (;;) {
      spinUntil(
          [&] { return stopping_.load() || generation_.load(std::memory_order_acquire) != seen; });
      std::unique_lock lock(mutex_);
      ++sleepers_;
      wake_.wait(lock, [&] { return stopping_ || (job_ != nullptr && generation_ != seen); });
      --sleepers_;
      if (stopping_) {
        return;
      }
      seen = generation_;
      Job &job = *job_;
      ++job.participants;
      lock.unlock();
      work(job);
      lock.lock();
      if (--job.participants == 0 && job.finished == job.chunks) {
        done_.notify_all();
      }
    }
  }

  // Callers hold submitMutex_.
  void start(int threads) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = false;
    }
    for (int i = 1; i < threads; ++i) {
      workers_.emplace_back([this] { workerLoop(); });
    }
    threads_.store(threads);
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &worker : workers_) {
      worker.join();
    }
    workers_.clear();
  }

  std::mutex submitMutex_; // held by the one caller whose job runs, and by setThreadCount
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  std::atomic<int> threads_{1};
  // Written under mutex_; read without it only while spinning.
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> generation_{0};
  int sleepers_ = 0; // workers blocked on wake_, guarded by mutex_
  Job *job_ = nullptr;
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
