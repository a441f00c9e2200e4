// Matrix-vector products at the talker's shapes, the batch-1 path of every decoding step. The
// weights are spread over copies that together exceed the caches, as a full model's do, so each
// product reads its weights from memory. Prints the achieved weight-read bandwidth next to the
// machine's measured read bandwidth and their ratio.

#include "Array/Linalg.h"
#include "Array/Ops.h"
#include "Array/ThreadPool.h"
#include "bench/KernelPathChoice.h"
#include "bench/ReadBandwidth.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

double readBandwidth = 0;

constexpr std::size_t coldBytes = std::size_t{1} << 30;

// Enough copies of a random [out, in] weight to fill coldBytes.
std::vector<nd::Array> weightCopies(std::int64_t out, std::int64_t in, nd::DType dtype) {
  const std::size_t bytes = static_cast<std::size_t>(out * in) * nd::itemSize(dtype);
  const std::size_t copies = std::max<std::size_t>(2, coldBytes / bytes);
  std::mt19937 engine(1);
  std::uniform_real_distribution<float> uniform(-0.05f, 0.05f);
  std::vector<float> values(static_cast<std::size_t>(out * in));
  for (float &v : values) {
    v = uniform(engine);
  }
  const nd::Array source = nd::astype(nd::array(values, {out, in}), dtype);
  std::vector<nd::Array> weights;
  for (std::size_t i = 0; i < copies; ++i) {
    weights.push_back(nd::copy(source));
  }
  return weights;
}

void matrixVector(benchmark::State &state, std::int64_t in, std::int64_t out, nd::DType dtype,
                  std::int64_t rows) {
  const std::vector<nd::Array> weights = weightCopies(out, in, dtype);
  const nd::Array x = nd::full({rows, in}, nd::Array(0.01f));
  std::size_t next = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(nd::linear(x, weights[next]));
    next = (next + 1) % weights.size();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double perSecond = static_cast<double>(state.iterations()) / elapsed.count();
  const double weightGBs = static_cast<double>(weights[0].nbytes()) * 1e-9 * perSecond;
  state.counters["weight_GBs"] = weightGBs;
  state.counters["read_bw_GBs"] = readBandwidth;
  state.counters["fraction"] = weightGBs / readBandwidth;
  state.counters["GFLOPs"] = 2e-9 * static_cast<double>(rows * in * out) * perSecond;
}

void registerAll() {
  const struct { std::int64_t in, out; } shapes[] = {{2048, 6144}, {6144, 2048}, {2048, 2048}};
  for (const nd::DType dtype : {nd::DType::float32, nd::DType::bfloat16}) {
    for (const auto &shape : shapes) {
      const std::string name = "MatrixVector/" + std::string(nd::dtypeName(dtype)) + "/" +
                               std::to_string(shape.in) + "to" + std::to_string(shape.out);
      benchmark::RegisterBenchmark(name.c_str(), matrixVector, shape.in, shape.out, dtype, 1)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  // A prompt of 256 positions through bfloat16 weights, widened as they are packed; and the
  // float GEMM rate that a 220-position prompt and the codec are measured against.
  benchmark::RegisterBenchmark("Prefill/bfloat16/2048to6144x256", matrixVector, 2048, 6144,
                               nd::DType::bfloat16, 256)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Prefill/float32/2048to6144x220", matrixVector, 2048, 6144,
                               nd::DType::float32, 220)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv) {
  bench::chooseKernelPathFromEnvironment();
  readBandwidth = bench::measureReadBandwidthGBs();
  std::printf("threads: %d, measured read bandwidth: %.1f GB/s\n", nd::threadCount(),
              readBandwidth);
  benchmark::AddCustomContext("read_bandwidth_GB/s", std::to_string(readBandwidth));
  benchmark::Initialize(&argc, argv);
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
