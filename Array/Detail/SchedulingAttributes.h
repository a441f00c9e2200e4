#pragma once

// The kernel's struct sched_attr as first defined, for sched_getattr and sched_setattr (the C
// library has no wrapper, and the kernel's own header clashes with the C library's).
// Internal to the library.

#include <cstdint>

namespace nd::detail {

struct SchedulingAttributes {
  std::uint32_t size = sizeof(SchedulingAttributes);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime = 0; // for the default policy, the slice the thread asks for
  std::uint64_t deadline = 0;
  std::uint64_t period = 0;
};

} // namespace nd::detail
