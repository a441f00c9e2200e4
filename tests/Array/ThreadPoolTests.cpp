#include "Array/ThreadPool.h"

#include "Array/Detail/ReadAhead.h"
#include "Array/Detail/SchedulingAttributes.h"
#include "Array/OtherWork.h"
#include "Array/ThreadUse.h"

#include <gtest/gtest.h>

#include <immintrin.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

class ThreadPoolTest : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    saved_ = nd::threadCount();
    nd::setThreadCount(GetParam());
  }
  void TearDown() override { nd::setThreadCount(saved_); }

private:
  int saved_ = 1;
};

// Every index is visited exactly once, whatever the split.
void expectCovered(std::int64_t count, std::int64_t grain,
                   const nd::detail::ReadAhead *next = nullptr) {
  std::vector<std::atomic<int>> visits(static_cast<std::size_t>(count));
  nd::parallelFor(
      count, grain,
      [&](std::int64_t begin, std::int64_t end) {
        ASSERT_LE(0, begin);
        ASSERT_LT(begin, end);
        ASSERT_LE(end, count);
        for (std::int64_t i = begin; i < end; ++i) {
          visits[static_cast<std::size_t>(i)].fetch_add(1);
        }
      },
      next);
  for (std::int64_t i = 0; i < count; ++i) {
    ASSERT_EQ(visits[static_cast<std::size_t>(i)].load(), 1) << count << "/" << grain << " @" << i;
  }
}

TEST_P(ThreadPoolTest, CoversEveryIndexOnce) {
  EXPECT_EQ(nd::threadCount(), GetParam());
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 1}, {1, 1}, {7, 1}, {8, 1}, {9, 2}, {1000, 1}, {1000, 999}, {100000, 64}, {5, 100},
  };
  for (const auto &[count, grain] : cases) {
    expectCovered(count, grain);
  }
}

// Short jobs back to back, as a decoding step runs them: threads still looking at one job while
// the next is handed out must not take, or lose, any of its chunks.
TEST_P(ThreadPoolTest, BackToBackJobsKeepTheirChunks) {
  for (std::int64_t job = 0; job < 3000; ++job) {
    expectCovered(2 + job % 61, 1);
  }
}

// Threads reading ahead for the next job while it is handed out still take each chunk once; a
// plan whose memory is gone by then is only a wasted prefetch.
TEST_P(ThreadPoolTest, JobsThatReadAheadKeepTheirChunks) {
  std::vector<std::byte> weights(std::size_t{3} << 20);
  nd::detail::ReadAhead plan{64, 1};
  plan.add({weights.data(), static_cast<std::int64_t>(weights.size()),
            static_cast<std::int64_t>(weights.size()) / 64, 0});
  nd::detail::ReadAhead gone{64, 1};
  {
    const std::vector<std::byte> released(std::size_t{1} << 20);
    gone.add({released.data(), static_cast<std::int64_t>(released.size()), 1 << 14, 0});
  }
  for (std::int64_t job = 0; job < 2000; ++job) {
    expectCovered(2 + job % 61, 1, job % 3 == 0 ? &gone : &plan);
  }
}

TEST_P(ThreadPoolTest, NestedCallsRunInline) {
  std::atomic<std::int64_t> total{0};
  nd::parallelFor(16, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      nd::parallelFor(100, 1, [&](std::int64_t b, std::int64_t e) { total += e - b; });
    }
  });
  EXPECT_EQ(total.load(), 1600);
}

TEST_P(ThreadPoolTest, RethrowsTheBodysErrorAndStaysUsable) {
  EXPECT_THROW(nd::parallelFor(1000, 1,
                               [](std::int64_t begin, std::int64_t end) {
                                 if (begin <= 500 && 500 < end) {
                                   throw std::runtime_error("boom");
                                 }
                               }),
               std::runtime_error);
  expectCovered(1000, 1);
}

// A chunk that runs far longer than the others, as one whose thread lost its core: the submitter
// stops polling for it and sleeps, and the thread that finishes the last chunk wakes it.
TEST_P(ThreadPoolTest, ASlowChunkWakesTheSleepingSubmitter) {
  for (int job = 0; job < 20; ++job) {
    std::atomic<std::int64_t> covered{0};
    nd::parallelFor(64, 1, [&](std::int64_t begin, std::int64_t end) {
      if (begin <= 40 && 40 < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      covered += end - begin;
    });
    ASSERT_EQ(covered.load(), 64) << "job " << job;
  }
}

TEST_P(ThreadPoolTest, ServesConcurrentCallers) {
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([] {
      for (int round = 0; round < 20; ++round) {
        expectCovered(5000, 16);
      }
    });
  }
  for (auto &caller : callers) {
    caller.join();
  }
}

// Jobs limited to fewer threads than the pool's, and back to all of them, back to back: every
// index once, and after a first job with a limit (which a worker still busy with the job before
// may join), a limited job's chunks run on at most its threads.
TEST_P(ThreadPoolTest, JobsTakeOnlyTheThreadsTheyAreGiven) {
  for (int round = 0; round < 50; ++round) {
    for (const int limit : {2, 0, 1, 3}) {
      nd::detail::setJobThreads(limit);
      expectCovered(1000 + round, 1);
      std::mutex mutex;
      std::set<std::thread::id> seen;
      nd::parallelFor(64, 1, [&](std::int64_t, std::int64_t) {
        const std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
      });
      expectCovered(1000 + round, 1);
      nd::detail::setJobThreads(0);
      if (limit > 0) {
        ASSERT_LE(seen.size(), static_cast<std::size_t>(limit)) << "limit " << limit;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadPoolTest, ::testing::Values(1, 3, 8));

// Runs memory-bound steps, each taking 15 ms and 15 ms more for every thread its count is away
// from the count that `fastest` gives for its index (margins that a busy machine's late wake-ups
// do not blur), beside the cores of other work that `otherCores` gives for it; returns the
// counts the steps took.
template <class Fastest, class OtherCores>
std::vector<int> memoryBoundSteps(int steps, const Fastest &fastest, const OtherCores &otherCores) {
  std::vector<int> counts;
  for (int step = 0; step < steps; ++step) {
    nd::detail::setOtherWorkCores(otherCores(step));
    const nd::ThreadUse use(nd::WorkBound::memory);
    counts.push_back(nd::detail::jobThreads());
    std::this_thread::sleep_for(
        std::chrono::milliseconds(15 + 15 * std::abs(counts.back() - fastest(step))));
    const nd::ThreadUse prompt(nd::WorkBound::multiplies);
    EXPECT_EQ(nd::detail::jobThreads(), 0);
  }
  return counts;
}

template <class Fastest> std::vector<int> memoryBoundSteps(int steps, const Fastest &fastest) {
  return memoryBoundSteps(steps, fastest, [](int) { return 0.0; });
}

std::vector<int> held(int steps, int threads) {
  return std::vector<int>(steps, threads);
}

// The counts of a trial: each candidate two steps in a row, three rounds.
std::vector<int> trialOf(const std::vector<int> &candidates) {
  std::vector<int> counts;
  for (int round = 0; round < 3; ++round) {
    for (const int threads : candidates) {
      counts.insert(counts.end(), 2, threads);
    }
  }
  return counts;
}

// The counts of the phases one after another.
std::vector<int> inTurn(std::initializer_list<std::vector<int>> phases) {
  std::vector<int> counts;
  for (const std::vector<int> &phase : phases) {
    counts.insert(counts.end(), phase.begin(), phase.end());
  }
  return counts;
}

// Memory-bound steps of a pool of 8 threads, from their first trial, beside other work as each
// test gives it, whatever else the machine runs.
class ThreadUseSteps : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = nd::threadCount();
    nd::detail::setOtherWorkCores(0.0);
    // The choice holds until the pool's size changes: a step at another size first starts the
    // trial afresh, whatever this process measured before.
    nd::setThreadCount(9);
    { const nd::ThreadUse other(nd::WorkBound::memory); }
    nd::setThreadCount(8);
  }
  void TearDown() override {
    nd::setThreadCount(saved_);
    nd::detail::setOtherWorkCores(std::nullopt);
  }

private:
  int saved_ = 1;
};

// Memory-bound steps try all threads, three quarters and half of them, then keep the fastest
// count for 120 steps and try it again between its neighbours (never below half the pool). When
// the load moves the fastest count (here from 4 threads to 6 after 150 steps), three slow steps in
// a row bring the next trial at once and at the widest spread, which moves the count there. Work
// bound by multiplies takes every thread, inside such a step too.
TEST_F(ThreadUseSteps, FollowsTheFastestCount) {
  const std::vector<int> counts =
      memoryBoundSteps(170, [](int step) { return step < 150 ? 4 : 6; });
  EXPECT_EQ(nd::detail::jobThreads(), 0);
  EXPECT_EQ(counts, inTurn({trialOf({8, 6, 4}), held(120, 4), trialOf({6, 4}), held(3, 4),
                            trialOf({6, 4}), held(5, 6)}));
}

// Other work on 3 of the pool's 8 cores caps the count at 5 at once, and a trial within the cap
// follows; when the others end, a trial around the count in use finds the fastest above the cap.
TEST_F(ThreadUseSteps, StaysWithinTheCoresOtherWorkLeaves) {
  const std::vector<int> counts = memoryBoundSteps(
      63, [](int step) { return step < 40 ? 6 : 7; },
      [](int step) { return step >= 23 && step < 40 ? 3.0 : 0.0; });
  EXPECT_EQ(counts, inTurn({trialOf({8, 6, 4}), held(5, 6), trialOf({5, 4}), held(5, 5),
                            trialOf({7, 5, 4}), held(5, 7)}));
}

// A step that threw, or whose job ran on the calling thread alone because another thread's job
// held the pool, says nothing of its count: the trial's first count still gets its two steps.
TEST_F(ThreadUseSteps, TimesNoStepThatThrewOrFoundThePoolBusy) {
  std::vector<int> counts;
  try {
    const nd::ThreadUse use(nd::WorkBound::memory);
    counts.push_back(nd::detail::jobThreads());
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error &) {
  }
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    nd::parallelFor(64, 1, [&](std::int64_t, std::int64_t) {
      holding.store(true);
      while (!release.load()) {
        std::this_thread::yield();
      }
    });
  });
  while (!holding.load()) {
    std::this_thread::yield();
  }
  {
    const nd::ThreadUse use(nd::WorkBound::memory);
    counts.push_back(nd::detail::jobThreads());
    std::mutex mutex;
    std::set<std::thread::id> ran;
    nd::parallelFor(1000, 1, [&](std::int64_t, std::int64_t) {
      const std::lock_guard lock(mutex);
      ran.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(ran, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  release.store(true);
  holder.join();
  const std::vector<int> after = memoryBoundSteps(3, [](int) { return 8; });
  counts.insert(counts.end(), after.begin(), after.end());
  EXPECT_EQ(counts, (std::vector<int>{8, 8, 8, 8, 6}));
}

using nd::detail::SchedulingAttributes;

SchedulingAttributes schedulingOf(pid_t thread) {
  SchedulingAttributes attributes;
  EXPECT_EQ(syscall(SYS_sched_getattr, thread, &attributes, sizeof attributes, 0), 0);
  return attributes;
}

// Whether the kernel keeps a slice that a thread asks for (Linux 6.12 and later).
bool kernelKeepsSlices() {
  bool kept = false;
  std::thread([&kept] {
    SchedulingAttributes attributes = schedulingOf(0);
    attributes.runtime = 200'000;
    kept = syscall(SYS_sched_setattr, 0, &attributes, 0) == 0 && schedulingOf(0).runtime == 200'000;
  }).join();
  return kept;
}

// The threads that run a job's chunks, the submitter included, over jobs of slow chunks until all
// `threads` are seen (or many jobs have run).
std::set<pid_t> threadsTakingPart(std::size_t threads) {
  std::mutex mutex;
  std::set<pid_t> seen;
  for (int round = 0; round < 200 && seen.size() < threads; ++round) {
    nd::parallelFor(64, 1, [&](std::int64_t, std::int64_t) {
      {
        const std::lock_guard lock(mutex);
        seen.insert(gettid());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
  }
  return seen;
}

// Every thread that runs a job's chunks, the submitter too, asks for the shortest slice, and
// keeps the nice value it had (here one above the process's where it can be, which the workers
// inherit).
TEST(ThreadPool, ThreadsAskForShortSlicesAndKeepTheirNiceValue) {
  if (!kernelKeepsSlices()) {
    GTEST_SKIP() << "this kernel keeps no slice a thread asks for";
  }
  const int saved = nd::threadCount();
  ASSERT_EQ(setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + 1), 0);
  const int nice = getpriority(PRIO_PROCESS, 0); // at most 19
  nd::setThreadCount(4);
  const std::set<pid_t> threads = threadsTakingPart(4);
  EXPECT_EQ(threads.size(), 4U);
  for (const pid_t thread : threads) {
    const SchedulingAttributes scheduling = schedulingOf(thread);
    EXPECT_EQ(scheduling.runtime, 100'000U) << "thread " << thread;
    EXPECT_EQ(scheduling.nice, nice) << "thread " << thread;
  }
  nd::setThreadCount(saved);
}

long long contextSwitchesOf(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  long long count = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) {
      count += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return count;
}

// Jobs far apart, so that the threads they take sleep between them, never wake the pool's threads
// that sit them out.
TEST(ThreadPool, JobsLeaveTheThreadsTheyDoNotTakeAsleep) {
  const int saved = nd::threadCount();
  nd::setThreadCount(8);
  const std::set<pid_t> pool = threadsTakingPart(8);
  nd::detail::setJobThreads(2);
  const std::set<pid_t> taking = threadsTakingPart(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the others fall asleep
  std::map<pid_t, long long> before;
  for (const pid_t thread : pool) {
    before[thread] = contextSwitchesOf(thread);
  }
  for (int round = 0; round < 100; ++round) {
    nd::parallelFor(64, 1, [](std::int64_t, std::int64_t) {});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  long long others = 0;
  for (const auto &[thread, count] : before) {
    if (taking.count(thread) == 0) {
      others += contextSwitchesOf(thread) - count;
    }
  }
  nd::detail::setJobThreads(0);
  nd::setThreadCount(saved);
  EXPECT_EQ(pool.size(), 8U);
  EXPECT_LT(others, 10);
}

// The times `thread` went to sleep so far.
long long sleepsOf(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) {
      return std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return 0;
}

// Jobs three of a worker's usual polls apart (timed here, on this processor), with a core for
// each of the job's threads that no other work wants: the worker polls on between them instead of
// sleeping in each gap (it slept in 33 to 100 of them before, the fewer on a busy machine, where
// its polls take longer). A gap that grows because the submitting thread lost its core lets even
// the longer poll end, hence the few sleeps allowed.
TEST(ThreadPool, ThreadsPollLongerOnFreeCores) {
  const int saved = nd::threadCount();
  nd::setThreadCount(2);
  const std::set<pid_t> pool = threadsTakingPart(2);
  ASSERT_EQ(pool.size(), 2U);
  const pid_t worker = *pool.begin() == gettid() ? *pool.rbegin() : *pool.begin();
  const auto start = std::chrono::steady_clock::now();
  for (int pause = 0; pause < 8192; ++pause) {
    _mm_pause();
  }
  const auto gap = 3 * (std::chrono::steady_clock::now() - start);
  nd::detail::setFreeCores(2);
  nd::parallelFor(64, 1, [](std::int64_t, std::int64_t) {}); // the job that sets the polls
  const long long before = sleepsOf(worker);
  for (int job = 0; job < 100; ++job) {
    nd::parallelFor(64, 1, [](std::int64_t, std::int64_t) {});
    const auto until = std::chrono::steady_clock::now() + gap;
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  const long long sleeps = sleepsOf(worker) - before;
  nd::detail::setFreeCores(0);
  nd::setThreadCount(saved);
  EXPECT_LT(sleeps, 25);
}

TEST(ThreadPool, CountIsAtLeastOne) {
  const int saved = nd::threadCount();
  nd::setThreadCount(0);
  EXPECT_EQ(nd::threadCount(), 1);
  nd::setThreadCount(saved);
}

} // namespace
