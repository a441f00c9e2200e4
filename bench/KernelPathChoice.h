#pragma once

namespace bench {

// Applies the benchmarks' environment and prints the kernel paths the run uses. The array
// library itself takes TALVORO_KERNEL_PATH ("reference", "avx2" or "avx512"; unset: the best the
// CPU has), so that an AVX-512 machine can measure the AVX2 code. OpenBLAS chooses its own
// kernels when it loads; OPENBLAS_CORETYPE (e.g. Haswell or Zen) sets those. TALVORO_THREADS,
// when set, sets the pool's thread count (one core's figures on a shared machine).
void chooseKernelPathFromEnvironment();

} // namespace bench
