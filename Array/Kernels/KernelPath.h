#pragma once

#include <string_view>
#include <vector>

namespace nd {

// The instruction sets the hot loops (matrix-vector products, attention rows, conversions of
// 16-bit weights) are written for, lowest first. The best one the CPU has is chosen at start, or
// the one TALVORO_KERNEL_PATH names when that is lower ("reference", "avx2", "avx512"), so that a
// machine with the most features can run every lower level too; tests force each path to compare
// them. `reference` is the plain scalar code the others are checked against.
enum class KernelPath { reference, avx2, avx512 };

// "reference", "avx2", "avx512".
std::string_view kernelPathName(KernelPath path);

// The paths this CPU can run within TALVORO_KERNEL_PATH's limit, reference first and the fastest
// (the one chosen at start) last.
std::vector<KernelPath> availableKernelPaths();

KernelPath kernelPath();

// Makes every later kernel call use `path`. Throws ArrayError when it is not available. Not for
// use while other threads run operations.
void setKernelPath(KernelPath path);

} // namespace nd
