/*
 * Turns running totals of processor time into a rate: OtherWork keeps the last reading, and the
 * growth since then over the elapsed time is the number of cores busy elsewhere. Its cores()
 * method drives this, taking the machine's totals through parseProcessorTimes and this process's
 * share from its own clock. A value given to setOtherWorkCores is shared by the whole process and
 * is consulted before any reading. The thread-count functions are plain arithmetic on such a
 * number.
 */
#include "Array/OtherWork.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

namespace nd::detail {
namespace {

// Negative while OtherWork measures.
std::atomic<double> givenCores{-1.0};

constexpr long long readingSpanNanoseconds = 250'000'000;

long long steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double ownProcessorSeconds() {
  timespec time{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

std::optional<ProcessorTimes> readProcessorTimes() {
  const int file = open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return std::nullopt;
  }
  std::array<char, 512> text{};
  const ssize_t length = read(file, text.data(), text.size());
  close(file);
  if (length <= 0) {
    return std::nullopt;
  }
  return parseProcessorTimes(std::string_view(text.data(), static_cast<std::size_t>(length)),
                             static_cast<double>(sysconf(_SC_CLK_TCK)));
}

} // namespace

std::optional<ProcessorTimes> parseProcessorTimes(std::string_view stat, double ticksPerSecond) {
  constexpr std::string_view label = "cpu ";
  if (!stat.starts_with(label) || ticksPerSecond <= 0) {
    return std::nullopt;
  }
  // user nice system idle iowait irq softirq steal
  std::array<unsigned long long, 8> ticks{};
  const char *at = stat.data() + label.size();
  const char *end = stat.data() + stat.size();
  // from_chars does not skip spaces, so they are passed over by hand; a line with fewer than eight
  // numbers yields nothing.
  for (unsigned long long &field : ticks) {
    while (at < end && *at == ' ') {
      ++at;
    }
    const auto [next, error] = std::from_chars(at, end, field);
    if (error != std::errc()) {
      return std::nullopt;
    }
    at = next;
  }
  const auto seconds = [ticksPerSecond](unsigned long long count) {
    return static_cast<double>(count) / ticksPerSecond;
  };
  // Idle and iowait, fields 3 and 4, are left out: at 100 ticks a second, 300 user and 100 system
  // ticks make 4.0 busy seconds.
  return ProcessorTimes{seconds(ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6]),
                        seconds(ticks[7])};
}

double OtherWork::cores() {
  const double given = givenCores.load();
  if (given >= 0) {
    return given;
  }
  const long long now = steadyNanoseconds();
  if (readAt_ != 0 && now - readAt_ < readingSpanNanoseconds) {
    return cores_;
  }
  const std::optional<ProcessorTimes> machine = readProcessorTimes();
  // A failed reading leaves the old baseline in place, so the next good one covers a longer span.
  if (!machine) {
    return cores_;
  }
  const double own = ownProcessorSeconds();
  if (readAt_ != 0) {
    const double span = static_cast<double>(now - readAt_) * 1e-9;
    // Over 0.5 s, 3.0 s busy and 0.5 s stolen less 1.5 s of our own leave 2.0 s, which is 4 cores.
    const double others =
        machine->busy - machine_.busy + machine->stolen - machine_.stolen - (own - own_);
    cores_ = std::max(0.0, others / span);
  }
  readAt_ = now;
  machine_ = *machine;
  own_ = own;
  return cores_;
}

int freeCores(double otherCores) {
  const auto cores = static_cast<double>(std::thread::hardware_concurrency());
  return static_cast<int>(std::lround(std::max(0.0, cores - otherCores)));
}

int fewestThreads(int pool) {
  return (pool + 1) / 2;
}

int threadsBeside(int pool, double otherCores, int current) {
  const auto all = static_cast<double>(pool);
  const double left = std::clamp(all - otherCores, static_cast<double>(fewestThreads(pool)), all);
  // With a pool of 8 and 8 current, 0.6 other cores leave 7.4 and nothing changes; 3 leave 5,
  // which is taken.
  if (std::abs(left - current) < 1.0) {
    return current;
  }
  return static_cast<int>(std::lround(left));
}

void setOtherWorkCores(std::optional<double> cores) {
  // Clamped at zero, since a negative value would mean measuring.
  givenCores.store(cores ? std::max(0.0, *cores) : -1.0);
}

} // namespace nd::detail
