#pragma once

// How many cores other work holds: other processes' processor time and, in a virtual machine,
// the time the host gives its other guests, from the kernel's totals. The memory-bound steps take
// no more threads than the cores left: a thread that shares a core with another process's loses
// it for that process's whole slice, mid-chunk, and every job waits for it.
// Internal to the library.

#include <optional>
#include <string_view>

namespace nd::detail {

// The machine's processor time so far, in seconds, over all its cores.
struct ProcessorTimes {
  double busy = 0;   // user, nice, system and interrupts
  double stolen = 0; // by the host, in a virtual machine
};

// The totals of /proc/stat's first line ("cpu  user nice system idle iowait irq softirq steal
// ..."), counted in ticks of `ticksPerSecond`; nothing when the text does not start with one.
std::optional<ProcessorTimes> parseProcessorTimes(std::string_view stat, double ticksPerSecond);

// The cores other work kept busy between the last two readings, a quarter second or more apart:
// the machine's busy and stolen time less this process's own, per second of the span.
class OtherWork {
public:
  // Reads anew once a quarter second has passed since the last reading; 0 before a span is
  // measured or where the kernel's totals cannot be read.
  double cores();

private:
  long long readAt_ = 0; // steady nanoseconds of the last reading, 0 before the first
  ProcessorTimes machine_;
  double own_ = 0; // this process's processor seconds at the last reading
  double cores_ = 0;
};

// The machine's cores (its hardware threads) that `otherCores` of other work leaves, rounded.
int freeCores(double otherCores);

// The fewest threads memory-bound steps take: half the pool. Fewer cores read memory more slowly
// than a late thread costs, even where every core is shared and each thread gets a share of one.
int fewestThreads(int pool);

// The thread count for a pool of `pool` threads beside `otherCores` cores of other work: the pool
// less those cores, but at least `fewestThreads`. Changes from `current` only when that is a
// whole core away, so that a load near a boundary does not move it back and forth.
int threadsBeside(int pool, double otherCores, int current);

// Makes every OtherWork answer `cores` instead of measuring, until called with nothing. For
// tests, whose timings must not follow whatever else the machine runs.
void setOtherWorkCores(std::optional<double> cores);

} // namespace nd::detail
