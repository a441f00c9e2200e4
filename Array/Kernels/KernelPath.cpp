/*
 * Keeps one process-wide choice of instruction set and turns it into a table of kernels. The
 * highest permitted level is worked out once, on first use, and seeds an atomic that kernels()
 * reads on each call. setKernelPath replaces that value, but only with a path at or below the
 * permitted level.
 */
#include "Array/Kernels/KernelPath.h"

#include "Array/ArrayError.h"
#include "Array/Kernels/Kernels.h"
#include "Array/ProcessorCheck.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace nd {
namespace {

KernelPath bestPath() {
  static const KernelPath best = [] {
    switch (allowedKernelLevel()) {
    case KernelLevel::reference:
      return KernelPath::reference;
    case KernelLevel::avx2:
      return KernelPath::avx2;
    default:
      return KernelPath::avx512;
    }
  }();
  return best;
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
  std::vector<KernelPath> paths;
  for (const KernelPath path : {KernelPath::reference, KernelPath::avx2, KernelPath::avx512}) {
    // Relies on the enumerators being declared lowest first: with avx2 as the best path, this
    // keeps reference and avx2.
    if (path <= bestPath()) {
      paths.push_back(path);
    }
  }
  return paths;
}

KernelPath kernelPath() {
  return currentPath().load();
}

void setKernelPath(KernelPath path) {
  const std::vector<KernelPath> paths = availableKernelPaths();
  // Checked before the store, so a throw leaves the current path as it was.
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
    throw ArrayError("setKernelPath: the " + std::string(kernelPathName(path)) +
                     " kernels are above what this CPU and TALVORO_KERNEL_PATH allow");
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
  // Relaxed is enough because the atomic publishes nothing but the choice itself.
  return kernelsFor(currentPath().load(std::memory_order_relaxed));
}

} // namespace kernels
} // namespace nd
