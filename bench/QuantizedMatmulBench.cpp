// Batch-1 quantized matmul at the talker's shapes, in GB/s of packed bytes read (weight words,
// scales and biases), next to the machine's measured read bandwidth; and the same products for
// 2 to 4 rows at once ("rows3"), as a Studio run's batched takes step together.
//
// "hot" multiplies one matrix again and again, which may sit in a large last-level cache; "cold"
// cycles through copies that together exceed any cache, as a decode step does with its layers.
// "predictor_layers" runs the code predictor's products layer by layer.

#include "Array/Kernels/QuantizedKernels.h"
#include "Array/Ops.h"
#include "Array/Quantized.h"
#include "Array/ThreadPool.h"
#include "bench/KernelPathChoice.h"
#include "bench/ReadBandwidth.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using nd::Array;
using nd::kernels::QuantizedPath;

constexpr std::size_t coldBytes = std::size_t{1} << 30;

double bandwidthGBs = 0;

std::uint64_t nextRandom(std::uint64_t &state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Packed contents do not change the speed, so random words and modest scales will do.
nd::QuantizedMatrix randomPacked(std::int64_t rows, std::int64_t columns,
                                 const nd::QuantizationSettings &settings, std::uint64_t seed) {
  Array weight = Array::allocate(nd::packedWeightShape(rows, columns, settings), nd::DType::uint32);
  std::uint32_t *words = weight.mutableData<std::uint32_t>();
  for (std::int64_t i = 0; i < weight.size(); ++i) {
    words[i] = static_cast<std::uint32_t>(nextRandom(seed));
  }
  const nd::Shape scalesShape = nd::quantizationScalesShape(rows, columns, settings);
  const Array scales = nd::astype(nd::full(scalesShape, Array(0.01f)), nd::DType::bfloat16);
  const Array biases = nd::astype(nd::full(scalesShape, Array(-0.5f)), nd::DType::bfloat16);
  return {weight, scales, biases};
}

std::size_t packedBytes(const nd::QuantizedMatrix &w) {
  return w.weight.nbytes() + w.scales.nbytes() + w.biases->nbytes();
}

// The matrices of the last batch-1 case, kept for its other paths and repetitions.
struct Ring {
  int bits = 0;
  std::int64_t columns = 0;
  std::int64_t rows = 0;
  bool cold = false;
  std::vector<nd::QuantizedMatrix> matrices;
};

const std::vector<nd::QuantizedMatrix> &matricesFor(int bits, std::int64_t columns,
                                                    std::int64_t rows, bool cold) {
  static Ring ring;
  if (ring.matrices.empty() || ring.bits != bits || ring.columns != columns || ring.rows != rows ||
      ring.cold != cold) {
    const nd::QuantizationSettings settings{64, bits, nd::QuantizationMode::affine};
    ring = {bits, columns, rows, cold, {randomPacked(rows, columns, settings, 1)}};
    while (cold && ring.matrices.size() * packedBytes(ring.matrices[0]) < coldBytes) {
      ring.matrices.push_back(randomPacked(rows, columns, settings, ring.matrices.size() + 1));
    }
  }
  return ring.matrices;
}

void runBatchOne(benchmark::State &state, int bits, std::int64_t columns, std::int64_t rows,
                 bool cold, QuantizedPath path, std::int64_t inputs) {
  const nd::QuantizationSettings settings{64, bits, nd::QuantizationMode::affine};
  const std::vector<nd::QuantizedMatrix> &matrices = matricesFor(bits, columns, rows, cold);
  const Array x = nd::full({inputs, columns}, Array(0.25f));
  const QuantizedPath chosen = nd::kernels::quantizedPath();
  nd::kernels::forceQuantizedPath(path);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nd::quantizedMatmul(x, matrices[next], settings));
    next = (next + 1) % matrices.size();
  }
  nd::kernels::forceQuantizedPath(chosen);
  const double gigabytes =
      static_cast<double>(packedBytes(matrices[0])) * static_cast<double>(state.iterations()) / 1e9;
  state.counters["GB/s"] = benchmark::Counter(gigabytes, benchmark::Counter::kIsRate);
  state.counters["of_read_bw"] =
      benchmark::Counter(gigabytes / bandwidthGBs, benchmark::Counter::kIsRate);
}

// A prompt through the product, in GFLOP/s: up to 64 positions through the row kernel, more
// through the dequantised panels.
void runPrompt(benchmark::State &state, int bits, std::int64_t columns, std::int64_t rows,
               std::int64_t positions) {
  const nd::QuantizationSettings settings{64, bits, nd::QuantizationMode::affine};
  const nd::QuantizedMatrix w = randomPacked(rows, columns, settings, 1);
  const Array x = nd::full({positions, columns}, Array(0.25f));
  for (auto _ : state) {
    benchmark::DoNotOptimize(nd::quantizedMatmul(x, w, settings));
  }
  const double flops = 2.0 * positions * static_cast<double>(columns * rows) *
                       static_cast<double>(state.iterations());
  state.counters["GFLOP/s"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsRate);
}

// The four products of one code-predictor layer (hidden 1024, 16 query and 8 key/value heads of
// 128, feed-forward 3072), as a decoding step runs them.
struct PredictorLayer {
  std::vector<nd::QuantizedMatrix> qkv;
  nd::QuantizedMatrix o;
  nd::QuantizedMatrix gate;
  nd::QuantizedMatrix up;
  nd::QuantizedMatrix down;
};

// Each iteration runs `layers` layers' products, in µs per layer. The code predictor's five
// layers (78 MB) are read fifteen times a frame and may stay in the last-level caches; one layer
// shows the products' own overhead, twenty the same products from memory.
void runPredictorLayers(benchmark::State &state, int layers) {
  const nd::QuantizationSettings settings{64, 8, nd::QuantizationMode::affine};
  std::vector<PredictorLayer> stack;
  for (int layer = 0; layer < layers; ++layer) {
    const std::uint64_t seed = 100 * static_cast<std::uint64_t>(layer) + 1;
    stack.push_back(
        {{randomPacked(2048, 1024, settings, seed), randomPacked(1024, 1024, settings, seed + 1),
          randomPacked(1024, 1024, settings, seed + 2)},
         randomPacked(1024, 2048, settings, seed + 3),
         randomPacked(3072, 1024, settings, seed + 4),
         randomPacked(3072, 1024, settings, seed + 5),
         randomPacked(1024, 3072, settings, seed + 6)});
  }
  const Array hidden = nd::full({1, 1024}, Array(0.25f));
  const Array attended = nd::full({1, 2048}, Array(0.25f));
  const Array activated = nd::full({1, 3072}, Array(0.25f));
  for (auto _ : state) {
    for (const PredictorLayer &layer : stack) {
      benchmark::DoNotOptimize(
          nd::quantizedMatmuls(hidden, {&layer.qkv[0], &layer.qkv[1], &layer.qkv[2]}, settings));
      benchmark::DoNotOptimize(nd::quantizedMatmul(attended, layer.o, settings));
      benchmark::DoNotOptimize(nd::quantizedGatedMatmul(hidden, layer.gate, layer.up, settings));
      benchmark::DoNotOptimize(nd::quantizedMatmul(activated, layer.down, settings));
    }
  }
  state.counters["us_per_layer"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * layers / 1e6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// With --benchmark_repetitions, the "_max" rows give the best GB/s of the runs: this machine is
// shared, so best-of-N is the figure to compare.
double largest(const std::vector<double> &values) {
  return *std::max_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char **argv) {
  bench::chooseKernelPathFromEnvironment();
  benchmark::Initialize(&argc, argv);
  bandwidthGBs = bench::measureReadBandwidthGBs();
  std::printf("threads: %d, measured read bandwidth: %.1f GB/s, best path: %s\n", nd::threadCount(),
              bandwidthGBs, nd::kernels::quantizedPathName(nd::kernels::quantizedPath()));
  std::vector<QuantizedPath> paths{nd::kernels::quantizedPath()};
  if (paths[0] != QuantizedPath::avx2) {
    paths.push_back(QuantizedPath::avx2);
  }
  const std::pair<std::int64_t, std::int64_t> shapes[] = {{2048, 6144}, {6144, 2048}, {2048, 2048}};
  for (const int bits : {8, 4}) {
    for (const auto &[columns, rows] : shapes) {
      for (const bool cold : {false, true}) {
        for (const QuantizedPath path : paths) {
          const std::string name = std::to_string(bits) + "bit/" + std::to_string(columns) + "to" +
                                   std::to_string(rows) + (cold ? "/cold/" : "/hot/") +
                                   nd::kernels::quantizedPathName(path);
          for (const std::int64_t inputs : {1, 2, 3, 4}) {
            if (inputs > 1 && bits != 8) {
              continue;
            }
            const std::string suffix = inputs > 1 ? "/rows" + std::to_string(inputs) : "";
            benchmark::RegisterBenchmark((name + suffix).c_str(), runBatchOne, bits, columns, rows,
                                         cold, path, inputs)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime()
                ->ComputeStatistics("max", largest);
          }
        }
      }
    }
  }
  for (const std::int64_t positions : {64, 65, 128, 220}) {
    const std::string name = "8bit/2048to6144/prompt" + std::to_string(positions);
    benchmark::RegisterBenchmark(name.c_str(), runPrompt, 8, 2048, 6144, positions)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ComputeStatistics("max", largest);
  }
  for (const int layers : {1, 5, 20}) {
    const std::string name = "8bit/predictor_layers/" + std::to_string(layers);
    benchmark::RegisterBenchmark(name.c_str(), runPredictorLayers, layers)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->ComputeStatistics("max", largest);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
