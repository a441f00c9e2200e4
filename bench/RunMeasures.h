#pragma once

#include "Array/Memory.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace bench {

// The script the whole-model benches speak: about 45 words, a long Studio paragraph.
inline constexpr const char *storyScript =
    "The lighthouse keeper climbed the narrow stairs every evening, counting the steps aloud, "
    "while the wind pushed against the old glass and the ships waited far out on the dark water "
    "for the beam to sweep across the harbour once again.";

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's peak resident memory so far, in GiB.
inline double peakResidentGiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / (1024.0 * 1024.0 * 1024.0);
}

// Processor seconds the process has taken so far, user and system, all its threads.
inline double processorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval &t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The one-minute load average, printed beside timed figures since the machine may be shared; -1
// where the system does not tell.
inline double loadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

inline void printPeakMemory() {
  std::printf("peak memory: %.2f GiB resident (getrusage), %.2f GiB allocated by the array "
              "library\n",
              peakResidentGiB(),
              static_cast<double>(nd::peakMemory()) / (1024.0 * 1024.0 * 1024.0));
}

} // namespace bench
