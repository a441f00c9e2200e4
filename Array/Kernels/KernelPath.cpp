#include "Array/Kernels/KernelPath.h"

#include "Array/ArrayError.h"
#include "Array/Kernels/Kernels.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace nd {
namespace {

bool cpuHasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

KernelPath bestPath() {
  return cpuHasAvx512() ? KernelPath::avx512 : KernelPath::avx2;
}

std::atomic<KernelPath> &currentPath() {
  static std::atomic<KernelPath> path{bestPath()};
  return path;
}

} // namespace

std::string_view kernelPathName(KernelPath path) {
  switch (path) {
  case KernelPath::reference:
    return "reference";
  case KernelPath::avx2:
    return "avx2";
  case KernelPath::avx512:
    break;
  }
  return "avx512";
}

std::vector<KernelPath> availableKernelPaths() {
  // The whole build assumes AVX2 and FMA, so those two are always there.
  std::vector<KernelPath> paths{KernelPath::reference, KernelPath::avx2};
  if (cpuHasAvx512()) {
    paths.push_back(KernelPath::avx512);
  }
  return paths;
}

KernelPath kernelPath() {
  return currentPath().load();
}

void setKernelPath(KernelPath path) {
  const std::vector<KernelPath> paths = availableKernelPaths();
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
    throw ArrayError("setKernelPath: this CPU cannot run the " + std::string(kernelPathName(path)) +
                     " kernels");
  }
  currentPath().store(path);
}

namespace kernels {

const KernelTable &kernelsFor(KernelPath path) {
  switch (path) {
  case KernelPath::reference:
    return referenceKernels();
  case KernelPath::avx2:
    return avx2Kernels();
  case KernelPath::avx512:
    break;
  }
  return avx512Kernels();
}

const KernelTable &kernels() {
  return kernelsFor(currentPath().load(std::memory_order_relaxed));
}

} // namespace kernels
} // namespace nd
