/*
 * Measures read speed by having the pool's threads sum a 1 GiB float buffer, and returns the
 * fastest of five passes in 1e9 bytes a second. The buffer is split into chunks that serve both
 * the parallel zeroing and the timed sums. Zeroing has to come first: it gives the floats defined
 * values and keeps page faults out of the timing.
 */
#include "bench/ReadBandwidth.h"

#include "Array/ThreadPool.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace bench {
namespace {

constexpr std::size_t bufferBytes = std::size_t{1} << 30;
// 65,536 floats are 256 KiB, so the buffer holds 4096 chunks. Keep it a multiple of 32, since
// sumChunk has no loop for a remainder.
constexpr std::int64_t chunkFloats = 1 << 16;

struct AlignedFree {
  void operator()(float *p) const { std::free(p); }
};

float sumChunk(const float *data) {
  // Four independent sums let additions overlap instead of waiting on one another, so the loads
  // set the pace. The aligned loads need data on a 32-byte boundary, which whole chunks from a
  // 64-byte aligned buffer keep.
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (std::int64_t i = 0; i < chunkFloats; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_load_ps(data + i));
    a1 = _mm256_add_ps(a1, _mm256_load_ps(data + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_load_ps(data + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_load_ps(data + i + 24));
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
}

} // namespace

double measureReadBandwidthGBs() {
  const std::int64_t floats = static_cast<std::int64_t>(bufferBytes / sizeof(float));
  const std::int64_t chunks = floats / chunkFloats;
  std::unique_ptr<float, AlignedFree> buffer(
      static_cast<float *>(std::aligned_alloc(64, bufferBytes)));
  std::vector<float> partial(static_cast<std::size_t>(chunks));
  // First touch from the pool so pages land near the threads that read them.
  nd::parallelFor(chunks, 1, [&](std::int64_t begin, std::int64_t end) {
    std::memset(buffer.get() + begin * chunkFloats, 0,
                static_cast<std::size_t>((end - begin) * chunkFloats) * sizeof(float));
  });
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    nd::parallelFor(chunks, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t c = begin; c < end; ++c) {
        partial[static_cast<std::size_t>(c)] = sumChunk(buffer.get() + c * chunkFloats);
      }
    });
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(bufferBytes) / elapsed.count() / 1e9);
  }
  volatile float sink = partial[0];
  (void)sink;
  return best;
}

} // namespace bench
