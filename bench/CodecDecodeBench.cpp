// Decoding 10 s of speech (125 codec frames) and a short take of 1.6 s (20 frames) with a
// full-size codec of random weights, as the generation loops decode every take at its end.
// Reports the real-time factor: decoding time over the audio's duration. Run with
// --benchmark_repetitions and read the minimum: the machine may be shared with other work.

#include "Array/Ops.h"
#include "Array/ThreadPool.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizer.h"
#include "Qwen3TTS/Models/SpeechTokenizerWeights.h"
#include "bench/KernelPathChoice.h"
#include "tools/TestModels/TestCodec.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr double secondsPerFrame = 0.08;

// The default codec with the semantic codebook of the released checkpoints (2048 entries),
// weights in the stored layout remapped as a load remaps them.
std::shared_ptr<qwen3tts::Qwen3TTSSpeechTokenizer> fullSizeCodec() {
  qwen3tts::Qwen3TTSTokenizerConfig config;
  config.decoderConfig.emplace();
  config.decoderConfig->semanticCodebookSize = 2048;
  auto codec = std::make_shared<qwen3tts::Qwen3TTSSpeechTokenizer>(config);
  nd::ArrayMap weights = qwen3tts::sanitizeSpeechTokenizerWeights(
      talvoro::testmodels::codecCheckpointWeights(*config.decoderConfig, 1));
  for (auto &[key, value] : weights) {
    value = value.contiguous();
  }
  codec->update(weights);
  return codec;
}

nd::Array randomFrames(std::int64_t frames) {
  std::vector<std::int32_t> codes;
  std::uint32_t state = 1;
  for (std::int64_t i = 0; i < frames * 16; ++i) {
    state = state * 1664525u + 1013904223u;
    codes.push_back(static_cast<std::int32_t>((state >> 8) % 2048));
  }
  return nd::array(codes, {1, frames, 16});
}

void decode(benchmark::State &state) {
  static const auto codec = fullSizeCodec();
  const std::int64_t frames = state.range(0);
  const nd::Array codes = randomFrames(frames);
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec->decode(codes));
  }
  state.counters["real_time_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations() * frames) * secondsPerFrame,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["threads"] = nd::threadCount();
}

} // namespace

BENCHMARK(decode)
    ->Name("CodecDecode/frames")
    ->Arg(125)
    ->Arg(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  bench::chooseKernelPathFromEnvironment();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
