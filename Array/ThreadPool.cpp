#include "Array/ThreadPool.h"

#include "Array/Detail/ReadAhead.h"
#include "Array/Detail/SchedulingAttributes.h"

#include <immintrin.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace nd {
namespace {

thread_local bool insideParallelFor = false;
// Threads the calling thread's jobs take, the caller included; 0 for all of them.
thread_local int jobThreadLimit = 0;
// The calling thread's jobs that ran on it alone because another thread's job held the pool.
thread_local long long busyPoolRunCount = 0;

// Decoding runs hundreds of short jobs per frame with a few microseconds of serial work between
// them; waking a sleeping thread costs more than that, and so does any lock the threads contend
// for. So jobs are handed out and joined through atomics only, and idle workers poll for a while
// (about 0.2 ms on a Zen 4 EPYC, where a pause takes some 25 ns) before they sleep.
constexpr int spinRounds = 8192;
// The submitter, once its own chunks are done, waits for the others' last ones, which on a quiet
// machine end within a chunk's time (a few microseconds). A chunk running far longer is held by
// a thread that lost its core: polling on would only take a core from it or from other work.
constexpr int submitterSpinRounds = 2048;
// Where each of a job's threads has a core that no other work wants, polling costs nobody, and a
// wake-up can cost far more than a poll (on a virtual machine's idle core, up to milliseconds), so
// the threads poll this many times longer. A thread that shares its core with another process's
// would spend on polling the share it needs for its chunks.
constexpr int freeCorePollFactor = 8;
constexpr std::int64_t chunksPerThread = 8;

// The shortest slice the scheduler grants.
constexpr std::uint64_t shortSliceNanoseconds = 100'000;
// The kernel's SCHED_FLAG_RESET_ON_FORK, the one flag of a thread's that the request keeps.
constexpr std::uint64_t resetOnForkFlag = 0x01;
thread_local bool askedForShortSlices = false;

// A job waits for its slowest thread, and a thread woken onto a core that another process holds
// waits for that process's slice to end (about 3 ms by default). So every thread that takes part
// in jobs asks for the shortest slice once: its share of the processor stays the same, but it gets
// a core back within a fraction of a millisecond. Kernels before 6.12 ignore the request; the
// thread's policy and nice value stay as they are.
void askForShortSlices() {
  if (askedForShortSlices) {
    return;
  }
  askedForShortSlices = true;
  detail::SchedulingAttributes attributes;
  if (syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0 ||
      attributes.policy != SCHED_OTHER) {
    return;
  }
  attributes.flags &= resetOnForkFlag;
  attributes.runtime = shortSliceNanoseconds;
  syscall(SYS_sched_setattr, 0, &attributes, 0);
}

template <class Condition> bool spinUntil(const Condition &condition, int rounds = spinRounds) {
  for (int round = 0; round < rounds; ++round) {
    if (condition()) {
      return true;
    }
    _mm_pause();
  }
  return condition();
}

// A job's chunks: several per thread, so that when a thread loses its core mid-job on a busy
// machine the others take over its share instead of waiting for it. Thread t's own range is
// chunks [chunks · t / threads, chunks · (t + 1) / threads).
struct ChunkSplit {
  std::int64_t size = 1;
  std::int64_t chunks = 0;

  ChunkSplit(std::int64_t count, std::int64_t grain, std::int64_t threads) {
    const std::int64_t pieces = threads * chunksPerThread;
    size = std::max({(count + pieces - 1) / pieces, grain, std::int64_t{1}});
    chunks = (count + size - 1) / size;
  }
  std::int64_t firstChunk(std::int64_t thread, std::int64_t threads) const {
    return chunks * thread / threads;
  }
};

// Prefetches the spans into this core's second-level cache, a page at a time, until `stop`
// holds. Returns whether it stopped early.
template <class Condition>
bool readAheadUnless(const std::array<detail::ByteSpan, detail::ReadAhead::maxParts> &spans,
                     int count, const Condition &stop) {
  constexpr std::int64_t piece = 4096;
  for (int s = 0; s < count; ++s) {
    const detail::ByteSpan &span = spans[static_cast<std::size_t>(s)];
    for (std::int64_t at = 0; at < span.bytes; at += piece) {
      if (stop()) {
        return true;
      }
      const std::int64_t end = std::min(span.bytes, at + piece);
      for (std::int64_t line = at; line < end; line += 64) {
        _mm_prefetch(reinterpret_cast<const char *>(span.data + line), _MM_HINT_T1);
      }
    }
  }
  return false;
}

// The read-ahead plan of the latest job, published with it. A worker may still be copying an
// earlier plan while the submitter writes a new one, so the plan lies in atomic words under a
// sequence number that is odd while they are written, and a copy that saw it change is dropped.
class ReadAheadSlot {
public:
  // Submitter only.
  void publish(const detail::ReadAhead &plan, std::uint64_t job) {
    const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    std::size_t w = 0;
    const auto put = [&](auto value) {
      words_[w++].store(static_cast<std::uint64_t>(value), std::memory_order_relaxed);
    };
    put(job);
    put(plan.count);
    put(plan.grain);
    put(plan.partCount);
    for (int p = 0; p < plan.partCount; ++p) {
      const detail::ReadAheadPart &part = plan.parts[static_cast<std::size_t>(p)];
      put(reinterpret_cast<std::uintptr_t>(part.data));
      put(part.bytes);
      put(part.unitBytes);
      put(part.firstUnit);
    }
    sequence_.store(sequence + 2, std::memory_order_release);
  }

  // The plan published with `job`, if the slot still holds it.
  bool read(std::uint64_t job, detail::ReadAhead &plan) const {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before % 2 != 0) {
      return false;
    }
    std::size_t w = 0;
    const auto get = [&] { return words_[w++].load(std::memory_order_relaxed); };
    const std::uint64_t publishedJob = get();
    plan.count = static_cast<std::int64_t>(get());
    plan.grain = static_cast<std::int64_t>(get());
    plan.partCount = std::clamp(static_cast<int>(get()), 0, detail::ReadAhead::maxParts);
    for (int p = 0; p < plan.partCount; ++p) {
      detail::ReadAheadPart &part = plan.parts[static_cast<std::size_t>(p)];
      part.data = reinterpret_cast<const std::byte *>(static_cast<std::uintptr_t>(get()));
      part.bytes = static_cast<std::int64_t>(get());
      part.unitBytes = static_cast<std::int64_t>(get());
      part.firstUnit = static_cast<std::int64_t>(get());
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return sequence_.load(std::memory_order_relaxed) == before && publishedJob == job;
  }

private:
  std::atomic<std::uint64_t> sequence_{0};
  std::array<std::atomic<std::uint64_t>, 4 + 4 * detail::ReadAhead::maxParts> words_{};
};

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

  void setFreeCores(int cores) { freeCores_.store(cores, std::memory_order_relaxed); }

  void setThreadCount(int count) {
    std::lock_guard submit(submitMutex_);
    stop();
    start(std::clamp(count, 1, maxThreads));
  }

  void run(std::int64_t count, std::int64_t grain, detail::RangeBody body, const void *context,
           const detail::ReadAhead *next) {
    if (insideParallelFor) {
      runInline(count, body, context);
      return;
    }
    std::unique_lock submit(submitMutex_, std::try_to_lock);
    if (!submit.owns_lock()) {
      ++busyPoolRunCount;
      runInline(count, body, context);
      return;
    }
    if (workers_.empty()) {
      runInline(count, body, context);
      return;
    }
    askForShortSlices();
    const int all = static_cast<int>(ranges_.size());
    const auto threads =
        static_cast<std::int64_t>(jobThreadLimit > 0 ? std::min(jobThreadLimit, all) : all);
    takeThreads(static_cast<int>(threads));
    const ChunkSplit split(count, grain, threads);
    const std::int64_t chunks = split.chunks;
    if (chunks <= 1 || threads == 1) {
      runInline(count, body, context);
      return;
    }
    job_.body = body;
    job_.context = context;
    job_.count = count;
    job_.chunkSize = split.size;
    job_.chunks = chunks;
    job_.error = nullptr;
    finished_.store(0, std::memory_order_relaxed);
    for (std::int64_t t = 0; t < all; ++t) {
      ranges_[static_cast<std::size_t>(t)].word.store(
          t < threads ? packRange(split.firstChunk(t, threads), split.firstChunk(t + 1, threads))
                      : packRange(0, 0),
          std::memory_order_release);
    }
    if (next != nullptr) {
      readAhead_.publish(*next, generation_.load() + 1);
    }
    generation_.fetch_add(1);
    wakeSleepers(static_cast<std::size_t>(threads));
    insideParallelFor = true;
    work(0);
    insideParallelFor = false;
    const auto done = [&] { return finished_.load() == chunks; };
    if (next != nullptr) {
      std::array<detail::ByteSpan, detail::ReadAhead::maxParts> spans;
      readAheadUnless(spans,
                      detail::readAheadShare(*next, 0, static_cast<int>(threads),
                                             detail::readAheadBytesPerThread, spans),
                      done);
    }
    awaitChunks(done);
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
    std::int64_t chunks = 0;
    std::mutex errorMutex;
    std::exception_ptr error; // guarded by errorMutex
  };

  // A range's word: next chunk (high half) and end chunk (low half).
  struct alignas(64) Range {
    std::atomic<std::uint64_t> word{0};
  };
  // A worker's flag that it sleeps or is about to, and the word it sleeps on.
  struct alignas(64) Sleeper {
    std::atomic<bool> asleep{false};
    std::atomic<std::uint32_t> signal{0};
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

  // Runs chunks while any are left, own range first. A worker still looking at the last job
  // when the next one is handed out sees that job's thread count with its ranges (published
  // before them), and one that sits the job out stops there; only one that claims in the very
  // moment the ranges are refilled may still take a chunk of it, which changes no result.
  void work(std::size_t thread) {
    std::int64_t done = 0;
    bool sitsOut = false;
    for (std::size_t i = 0; i < ranges_.size() && !sitsOut; ++i) {
      std::atomic<std::uint64_t> &word = ranges_[(thread + i) % ranges_.size()].word;
      for (;;) {
        const std::uint64_t seen = word.load(std::memory_order_acquire);
        if (rangeNext(seen) >= rangeEnd(seen)) {
          break;
        }
        if (!takesPart(thread)) {
          sitsOut = true;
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
      // Read while this thread's chunks still hold the job open.
      const std::int64_t chunks = job_.chunks;
      if (finished_.fetch_add(done) + done == chunks && submitterSleeps_.load()) {
        chunksDone_.fetch_add(1);
        chunksDone_.notify_one();
      }
    }
  }

  // Polls, then sleeps until the thread that finishes the job's last chunk wakes it. The flag and
  // the count of finished chunks are sequentially consistent on both sides, so either that
  // thread sees the flag or this one sees the count.
  template <class Condition> void awaitChunks(const Condition &done) {
    if (spinUntil(done, pollRounds(submitterSpinRounds))) {
      return;
    }
    for (;;) {
      const std::uint32_t signal = chunksDone_.load();
      submitterSleeps_.store(true);
      if (done()) {
        break;
      }
      chunksDone_.wait(signal);
    }
    submitterSleeps_.store(false);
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

  // Makes the workers from `threads` on sit jobs out, and those below take part again; published
  // with the job's ranges. A worker that sits out is never woken for the job.
  void takeThreads(int threads) { active_.store(threads, std::memory_order_relaxed); }

  // Wakes the workers below `threads` that sleep. The flag and the job's generation are
  // sequentially consistent on both sides, so either the submitter sees a worker's flag or the
  // worker sees the new job before it sleeps.
  void wakeSleepers(std::size_t threads) {
    for (std::size_t t = 1; t < threads; ++t) {
      Sleeper &sleeper = sleepers_[t];
      if (sleeper.asleep.load()) {
        sleeper.signal.fetch_add(1);
        sleeper.signal.notify_one();
      }
    }
  }

  template <class Condition> void sleepUntil(std::size_t thread, const Condition &called) {
    Sleeper &sleeper = sleepers_[thread];
    for (;;) {
      const std::uint32_t signal = sleeper.signal.load();
      sleeper.asleep.store(true);
      if (called()) {
        break;
      }
      sleeper.signal.wait(signal);
    }
    sleeper.asleep.store(false);
  }

  // The pauses a thread of the latest job polls before it sleeps: more where each of the job's
  // threads has a free core.
  int pollRounds(int rounds) const {
    const bool freeCores =
        active_.load(std::memory_order_relaxed) <= freeCores_.load(std::memory_order_relaxed);
    return freeCores ? rounds * freeCorePollFactor : rounds;
  }

  bool takesPart(std::size_t thread) const {
    return static_cast<int>(thread) < active_.load(std::memory_order_relaxed);
  }

  // Reads ahead this thread's share of the product expected after job `job`, until called.
  // Returns whether it was called meanwhile.
  template <class Condition>
  bool readAhead(std::size_t thread, std::uint64_t job, const Condition &called) const {
    detail::ReadAhead plan;
    if (!readAhead_.read(job, plan)) {
      return false;
    }
    std::array<detail::ByteSpan, detail::ReadAhead::maxParts> spans;
    const int count = detail::readAheadShare(plan, static_cast<int>(thread), active_.load(),
                                             detail::readAheadBytesPerThread, spans);
    return readAheadUnless(spans, count, called);
  }

  void workerLoop(std::size_t thread) {
    askForShortSlices();
    insideParallelFor = true;
    std::uint64_t seen = generation_.load();
    for (;;) {
      const auto called = [&] {
        return stopping_.load() || (generation_.load() != seen && takesPart(thread));
      };
      if (!readAhead(thread, seen, called) && !spinUntil(called, pollRounds(spinRounds))) {
        sleepUntil(thread, called);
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
    sleepers_ = std::vector<Sleeper>(static_cast<std::size_t>(threads));
    active_.store(threads);
    for (int i = 1; i < threads; ++i) {
      workers_.emplace_back([this, i] { workerLoop(static_cast<std::size_t>(i)); });
    }
    threads_.store(threads);
  }
  void stop() {
    stopping_.store(true);
    for (Sleeper &sleeper : sleepers_) {
      sleeper.signal.fetch_add(1);
      sleeper.signal.notify_one();
    }
    for (std::thread &worker : workers_) {
      worker.join();
    }
    workers_.clear();
  }

  std::mutex submitMutex_; // held by the one caller whose job runs, and by setThreadCount
  std::vector<std::thread> workers_;
  std::atomic<int> threads_{1};
  Job job_; // written by the submitter before it publishes the ranges
  ReadAheadSlot readAhead_;
  std::vector<Range> ranges_;     // one per thread
  std::vector<Sleeper> sleepers_; // one per thread; the submitter's is unused
  // Apart, so that the workers' polling of one does not slow the changes of the others.
  alignas(64) std::atomic<bool> stopping_{false};
  alignas(64) std::atomic<std::uint64_t> generation_{0};
  alignas(64) std::atomic<std::int64_t> finished_{0};
  // Set while the submitter sleeps until its job's last chunk is done; the word it sleeps on.
  alignas(64) std::atomic<bool> submitterSleeps_{false};
  std::atomic<std::uint32_t> chunksDone_{0};
  // Threads that take part in jobs, the submitter too: read at every poll, changed rarely.
  alignas(64) std::atomic<int> active_{1};
  // The machine's cores that no other work wants, as last given.
  std::atomic<int> freeCores_{0};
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
void parallelForImpl(std::int64_t count, std::int64_t grain, RangeBody body, const void *context,
                     const ReadAhead *next) {
  pool().run(count, grain, body, context, next);
}

int jobThreads() {
  return jobThreadLimit;
}

void setFreeCores(int cores) {
  pool().setFreeCores(cores);
}

void setJobThreads(int threads) {
  jobThreadLimit = std::max(threads, 0);
}

long long busyPoolRuns() {
  return busyPoolRunCount;
}

std::pair<std::int64_t, std::int64_t> ownRange(std::int64_t count, std::int64_t grain, int threads,
                                               int thread) {
  const ChunkSplit split(count, grain, threads);
  if (split.chunks <= 1) {
    return {0, 0};
  }
  return {std::min(count, split.firstChunk(thread, threads) * split.size),
          std::min(count, split.firstChunk(thread + 1, threads) * split.size)};
}
} // namespace detail

} // namespace nd
