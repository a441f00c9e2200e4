/*
 * Sets the thread count from the environment, if given, then prints the kernel paths in force
 * beside the variables that influence them.
 */
#include "bench/KernelPathChoice.h"

#include "Array/Kernels/KernelPath.h"
#include "Array/Kernels/QuantizedKernels.h"
#include "Array/ThreadPool.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

void chooseKernelPathFromEnvironment() {
  if (const char *threads = std::getenv("TALVORO_THREADS");
      threads != nullptr && *threads != '\0') {
    nd::setThreadCount(std::atoi(threads));
  }
  // Read here only for printing; the path names come from the array library, so the line shows the
  // request next to its result.
  const char *limit = std::getenv("TALVORO_KERNEL_PATH");
  const char *blas = std::getenv("OPENBLAS_CORETYPE");
  std::printf("kernel paths: float %s, quantized %s (TALVORO_KERNEL_PATH %s), OpenBLAS core type: "
              "%s\n",
              std::string(nd::kernelPathName(nd::kernelPath())).c_str(),
              nd::kernels::quantizedPathName(nd::kernels::quantizedPath()),
              limit != nullptr && *limit != '\0' ? limit : "unset",
              blas != nullptr ? blas : "its own choice");
}

} // namespace bench
