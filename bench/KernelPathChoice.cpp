#include "bench/KernelPathChoice.h"

#include "Array/ArrayError.h"
#include "Array/Kernels/KernelPath.h"
#include "Array/Kernels/QuantizedKernels.h"
#include "Array/ThreadPool.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace bench {

void chooseKernelPathFromEnvironment() {
  if (const char *threads = std::getenv("TALVORO_THREADS");
      threads != nullptr && *threads != '\0') {
    nd::setThreadCount(std::atoi(threads));
  }
  const char *name = std::getenv("TALVORO_KERNEL_PATH");
  if (name == nullptr || *name == '\0') {
    return;
  }
  const std::string_view wanted(name);
  try {
    if (wanted == "reference") {
      nd::setKernelPath(nd::KernelPath::reference);
      nd::kernels::forceQuantizedPath(nd::kernels::QuantizedPath::scalar);
    } else if (wanted == "avx2") {
      nd::setKernelPath(nd::KernelPath::avx2);
      nd::kernels::forceQuantizedPath(nd::kernels::QuantizedPath::avx2);
    } else if (wanted == "avx512") {
      nd::setKernelPath(nd::KernelPath::avx512);
      nd::kernels::forceQuantizedPath(nd::kernels::QuantizedPath::avx512);
    } else {
      std::fprintf(stderr, "TALVORO_KERNEL_PATH: \"%s\" is not reference, avx2 or avx512\n", name);
      std::exit(2);
    }
  } catch (const nd::ArrayError &error) {
    std::fprintf(stderr, "TALVORO_KERNEL_PATH: %s\n", error.what());
    std::exit(2);
  }
  const char *blas = std::getenv("OPENBLAS_CORETYPE");
  std::printf("kernel path: %s (quantized: %s), OpenBLAS core type: %s\n", name,
              nd::kernels::quantizedPathName(nd::kernels::quantizedPath()),
              blas != nullptr ? blas : "its own choice");
}

} // namespace bench
