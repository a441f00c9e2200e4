#pragma once

namespace bench {

// Pins the array library's kernel paths to the one named by the environment variable
// TALVORO_KERNEL_PATH ("reference", "avx2" or "avx512"; unset: the best the CPU has), so that an
// AVX-512 machine can measure the AVX2 code. Exits with a message when the CPU cannot run it.
// Benchmarks only: the application always takes the best path. OpenBLAS chooses its own kernels
// when it loads; OPENBLAS_CORETYPE (e.g. Haswell or Zen) sets those. TALVORO_THREADS, when set,
// sets the pool's thread count (one core's figures on a shared machine).
void chooseKernelPathFromEnvironment();

} // namespace bench
