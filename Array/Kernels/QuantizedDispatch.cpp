/*
 * Chooses which quantized kernel table runs. The default is the best path derived from the float
 * kernels' available paths, worked out once and then kept. A forced path, held in one process-wide
 * atomic, overrides it until reset; it is checked against the best path before being stored.
 * quantizedKernels only maps a path to its table, so callers pass it a supported one.
 */
#include "Array/Kernels/QuantizedKernels.h"

#include "Array/ArrayError.h"
#include "Array/Kernels/KernelPath.h"

#include <atomic>
#include <string>

namespace nd::kernels {
namespace {

QuantizedPath bestPath() {
  // Takes the last entry as the best, so the list must be non-empty and run from least to most
  // capable.
  static const QuantizedPath best = quantizedPathFor(availableKernelPaths().back());
  return best;
}

// -1 while nothing is forced.
std::atomic<int> forcedPath{-1};

} // namespace

const char *quantizedPathName(QuantizedPath path) {
  switch (path) {
  case QuantizedPath::scalar:
    return "scalar";
  case QuantizedPath::avx2:
    return "avx2";
  case QuantizedPath::avx512:
    break;
  }
  return "avx512";
}

QuantizedPath quantizedPathFor(KernelPath path) {
  switch (path) {
  case KernelPath::reference:
    return QuantizedPath::scalar;
  case KernelPath::avx2:
    return QuantizedPath::avx2;
  case KernelPath::avx512:
    break;
  }
  return QuantizedPath::avx512;
}

bool supportsQuantizedPath(QuantizedPath path) {
  // Relies on the enumerators' order: with avx2 as the best, scalar and avx2 pass and avx512 does
  // not.
  return path <= bestPath();
}

QuantizedPath quantizedPath() {
  const int forced = forcedPath.load(std::memory_order_relaxed);
  return forced < 0 ? bestPath() : static_cast<QuantizedPath>(forced);
}

void forceQuantizedPath(QuantizedPath path) {
  if (!supportsQuantizedPath(path)) {
    throw ArrayError(std::string("quantized kernels: the ") + quantizedPathName(path) +
                     " path is above what this CPU and TALVORO_KERNEL_PATH allow");
  }
  forcedPath.store(static_cast<int>(path), std::memory_order_relaxed);
}

void resetQuantizedPath() {
  forcedPath.store(-1, std::memory_order_relaxed);
}

const QuantizedKernels &quantizedKernels(QuantizedPath path) {
  switch (path) {
  case QuantizedPath::scalar:
    return scalarQuantizedKernels();
  case QuantizedPath::avx2:
    return avx2QuantizedKernels();
  case QuantizedPath::avx512:
    break;
  }
  return avx512QuantizedKernels();
}

} // namespace nd::kernels
