#pragma once

// What the processor must have before any of our code runs. The whole build is compiled for
// AVX2, FMA and F16C, so a processor without them would die of an illegal instruction at the
// first vector loop; ProcessorCheck.cpp is compiled for plain x86-64 and checks first, before
// any static initialiser of the program, printing what is missing.
//
// Plain C types only: this unit must not share an inline function or template with the units
// built for AVX2 (the linker keeps one copy, which may be theirs).

#include <cstddef>

namespace nd {

struct ProcessorFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512dq = false;
  bool avx512vl = false;
};

// What this processor has.
ProcessorFeatures processorFeatures();

// Writes the message for a processor that lacks part of the baseline into `message` (`size` > 0)
// and returns true; false when it has all of it.
bool lacksBaseline(const ProcessorFeatures &features, char *message, std::size_t size);

// The kernel levels, lowest first; a value of TALVORO_KERNEL_PATH caps the level the kernels may
// use below what the processor has.
enum class KernelLevel { reference, avx2, avx512, unlimited, invalid };

// "reference", "avx2" or "avx512"; unset or empty is unlimited; anything else invalid.
KernelLevel kernelLevelNamed(const char *name);

// The highest level `features` can run.
KernelLevel processorKernelLevel(const ProcessorFeatures &features);

// The level the kernels may use: the processor's, capped by TALVORO_KERNEL_PATH.
KernelLevel allowedKernelLevel();

// Checks `features` and the variable's value `kernelPathSetting` (may be null): prints what is
// wrong to standard error and ends the process with status 1 (processor) or 2 (variable).
void checkProcessorOrExit(const ProcessorFeatures &features, const char *kernelPathSetting);

} // namespace nd
