#include "Array/Kernels/QuantizedKernels.h"

#include "Array/ArrayError.h"

#include <atomic>
#include <string>

namespace nd::kernels {
namespace {

QuantizedPath bestPath() {
  static const QuantizedPath best =
      supportsQuantizedPath(QuantizedPath::avx512) ? QuantizedPath::avx512 : QuantizedPath::avx2;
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

bool supportsQuantizedPath(QuantizedPath path) {
  if (path != QuantizedPath::avx512) {
    return true;
  }
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vnni");
}

QuantizedPath quantizedPath() {
  const int forced = forcedPath.load(std::memory_order_relaxed);
  return forced < 0 ? bestPath() : static_cast<QuantizedPath>(forced);
}

void forceQuantizedPath(QuantizedPath path) {
  if (!supportsQuantizedPath(path)) {
    throw ArrayError(std::string("quantized kernels: this CPU cannot run the ") +
                     quantizedPathName(path) + " path");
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
