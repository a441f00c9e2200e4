#pragma once

#include <string_view>
#include <vector>

namespace nd {

// The instruction sets the hot loops (matrix-vector products, attention rows, conversions of
// 16-bit weights) are written for. The best one the CPU has is chosen at start; tests force the
// others to compare them. `reference` is the plain scalar code the others are checked against.
enum class KernelPath { reference, avx2, avx512 };

// "reference", "avx2", "avx512".
std::string_view kernelPathName(KernelPath path);

// The paths this CPU can run, reference first and the fastest last.
std::vector<KernelPath> availableKernelPaths();

KernelPath kernelPath();

// Makes every later kernel call use `path`. Throws ArrayError when the CPU cannot run it. Not for
// use while other threads run operations.
void setKernelPath(KernelPath path);

} // namespace nd
