// The whole model at full size with random weights, loaded from a model folder as the
// application loads one. Reports in one run: load time, prompt (prefill) time, the frame loop
// split into talker and code predictor, codec decoding against the audio's duration, the
// whole-pipeline real-time factor of a fixed number of frames, peak memory, and the frame loop
// against the bound that the machine's read bandwidth, measured in the same run, sets.
//
// Usage: FullModelBench [8bit|bfloat16] [frames] [repetitions] [threads]. Every timed figure is
// the best of the repetitions, printed with the load average at the time: the machine may be
// shared. The frame loop also reports the processor time it took, which shows how much of the
// machine the run actually had.
// Decoding is greedy, so each take runs to exactly `frames` frames (see FullSizeModels.h).

#include "Array/Linalg.h"
#include "Array/Memory.h"
#include "Array/Ops.h"
#include "Array/ThreadPool.h"
#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "bench/FrameLoop.h"
#include "bench/FullSizeModels.h"
#include "bench/KernelPathChoice.h"
#include "bench/ReadBandwidth.h"
#include "bench/RunMeasures.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using bench::FrameLoop;
using bench::Take;
using qwen3tts::Qwen3TTSModel;
using Clock = std::chrono::steady_clock;

constexpr double frameSeconds = 0.08; // 12.5 frames per second of audio
// The codec decoder's multiply-adds (× 2) per second of audio, counted over its convolutions.
constexpr double codecFlopsPerSecondOfAudio = 62.0;

// Text in, waveform out, through the generator as the application calls it; returns the
// seconds taken and checks that the take ran its full budget.
double runPipeline(const Qwen3TTSModel &model, const Take &take, std::int64_t frames) {
  const qwen3tts::Qwen3TTSGenerator generator(
      model, [&model](const nd::Array &codes, const qwen3tts::DecodeProgress &progress) {
        const auto decoded = model.speechTokenizer->decode(codes, progress);
        return qwen3tts::DecodedSpeech{decoded.audio, decoded.audioLengths};
      });
  std::int64_t generated = 0;
  const auto count = [&generated](std::int64_t) { ++generated; };
  const auto start = Clock::now();
  if (take.design) {
    generator.generateVoiceDesign(bench::storyScript, "english", bench::designInstruct, {}, frames,
                                  count);
  } else {
    generator.generateCustomVoice(bench::storyScript, "", "english", std::nullopt, {}, frames,
                                  take.speaker, count, {});
  }
  const double seconds = bench::secondsSince(start);
  if (generated != frames) {
    std::fprintf(stderr, "the take ended after %lld of %lld frames\n",
                 static_cast<long long>(generated), static_cast<long long>(frames));
    std::exit(1);
  }
  return seconds;
}

// A transcript-mode prompt's length: the reference's transcript and the text, about 220
// positions, each through every talker layer.
constexpr std::int64_t longPromptPositions = 220;

// Multiply-adds (× 2) of one position through the talker's linear layers and its codec head.
double talkerFlopsPerPosition(const qwen3tts::Qwen3TTSTalkerConfig &c) {
  const double hidden = static_cast<double>(c.hiddenSize);
  const double attention = hidden * static_cast<double>(c.headDim) *
                           static_cast<double>(2 * c.numAttentionHeads + 2 * c.numKeyValueHeads);
  const double feedForward = 3.0 * hidden * static_cast<double>(c.intermediateSize);
  return 2.0 * (static_cast<double>(c.numHiddenLayers) * (attention + feedForward) +
                hidden * static_cast<double>(c.vocabSize));
}

// Uniform values in [-scale, scale).
nd::Array randomArray(const nd::Shape &shape, float scale, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> uniform(-scale, scale);
  std::vector<float> values(static_cast<std::size_t>(nd::elementCount(shape)));
  for (float &v : values) {
    v = uniform(engine);
  }
  return nd::array(values, shape);
}

// Best seconds of a prompt of `positions` random embeddings through the talker.
double longPrefill(const Qwen3TTSModel &model, std::int64_t positions, int repetitions) {
  const auto &talker = *model.talker;
  const nd::Array embeds = randomArray({1, positions, talker.config.hiddenSize}, 0.05f, 1);
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < repetitions; ++r) {
    qwen3tts::KVCacheList cache = talker.makeCache(positions + 1);
    const auto start = Clock::now();
    talker.forward(embeds, std::nullopt, std::nullopt, &cache);
    best = std::min(best, bench::secondsSince(start));
  }
  return best;
}

// GFLOP/s of the float32 product the prompt's projections are made of ([220, 2048] · [2048,
// 6144]), best of several: the rate the prompt and the codec are compared with.
double floatGemmRate(std::int64_t positions) {
  const nd::Array x = randomArray({positions, 2048}, 1.0f, 2);
  const nd::Array w = randomArray({6144, 2048}, 0.02f, 3);
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < 7; ++r) {
    const auto start = Clock::now();
    nd::linear(x, w);
    best = std::min(best, bench::secondsSince(start));
  }
  return 2e-9 * static_cast<double>(positions) * 2048.0 * 6144.0 / best;
}

} // namespace

int main(int argc, char **argv) {
  bench::chooseKernelPathFromEnvironment();
  const bool bfloat16 = argc > 1 && std::strcmp(argv[1], "bfloat16") == 0;
  const std::int64_t frames = argc > 2 ? std::stoll(argv[2]) : 100;
  const int repetitions = argc > 3 ? std::stoi(argv[3]) : 3;
  if (argc > 4) {
    nd::setThreadCount(std::stoi(argv[4]));
  }
  const bench::FullSizeWeights weights =
      bfloat16 ? bench::FullSizeWeights::bfloat16 : bench::FullSizeWeights::affine8;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!bench::hasFullSizeModel(weights)) {
    bench::writeFullSizeModel(weights);
    // Start afresh, so that peak memory counts the benchmark, not the writing.
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  const std::filesystem::path folder = bench::fullSizeModelFolder(weights);

  auto start = Clock::now();
  const auto model = Qwen3TTSModel::fromPretrained(folder);
  const double load = bench::secondsSince(start);
  std::printf("model %s, %d threads\n", bench::weightsName(weights), nd::threadCount());
  std::printf("load: %.2f s (page cache warm)  [load %.1f]\n", load, bench::loadAverage());

  const Take take = bench::benchTake(*model, bfloat16);
  const auto &predictor = *model->talker->codePredictor;
  const double bytes = bench::frameWeightBytes(*model->talker, predictor.numCodeGroups - 1);

  FrameLoop best;
  double bestFrame = std::numeric_limits<double>::infinity();
  double bestPrefill = std::numeric_limits<double>::infinity();
  double processorPerFrame = 0;
  for (int r = 0; r < repetitions; ++r) {
    const double processorStart = bench::processorSeconds();
    FrameLoop loop = bench::runFrameLoop(*model, take, frames);
    const double processor =
        (bench::processorSeconds() - processorStart) / static_cast<double>(frames);
    bestPrefill = std::min(bestPrefill, loop.prefill);
    if (loop.talker + loop.predictor < bestFrame) {
      bestFrame = loop.talker + loop.predictor;
      best = loop;
      processorPerFrame = processor;
    }
  }
  std::printf("prefill: %.1f ms for %lld positions  [load %.1f]\n", bestPrefill * 1e3,
              static_cast<long long>(best.promptPositions), bench::loadAverage());
  std::printf("frame loop: %.1f ms per frame (talker %.1f ms, code predictor %.1f ms), %.2f "
              "frames/s, %.0f ms of processor time per frame, %d threads  [load %.1f]\n",
              bestFrame * 1e3, best.talker * 1e3, best.predictor * 1e3, 1.0 / bestFrame,
              processorPerFrame * 1e3, best.threads, bench::loadAverage());

  const double gemmRate = floatGemmRate(longPromptPositions);
  std::printf("float32 GEMM [%lld, 2048] x [2048, 6144]: %.0f GFLOP/s  [load %.1f]\n",
              static_cast<long long>(longPromptPositions), gemmRate, bench::loadAverage());
  const double longPrompt = longPrefill(*model, longPromptPositions, repetitions);
  const double promptRate =
      1e-9 * talkerFlopsPerPosition(model->talker->config) * longPromptPositions / longPrompt;
  std::printf("prefill of %lld positions: %.0f ms (%.1f ms per position), %.0f GFLOP/s, %.0f%% "
              "of the GEMM rate  [load %.1f]\n",
              static_cast<long long>(longPromptPositions), longPrompt * 1e3,
              longPrompt * 1e3 / static_cast<double>(longPromptPositions), promptRate,
              100.0 * promptRate / gemmRate, bench::loadAverage());

  const double bandwidth = bench::measureReadBandwidthGBs();
  const double bound = bytes * 1e-9 / bandwidth;
  std::printf("read bandwidth %.1f GB/s  [load %.1f]\n", bandwidth, bench::loadAverage());
  std::printf("weights read per frame %.3f GB: bound %.1f ms per frame (%.1f frames/s); "
              "achieved %.0f%% of it (%.1f GB/s)\n",
              bytes * 1e-9, bound * 1e3, 1.0 / bound, 100.0 * bound / bestFrame,
              bytes * 1e-9 / bestFrame);

  double decode = std::numeric_limits<double>::infinity();
  for (int r = 0; r < repetitions; ++r) {
    start = Clock::now();
    model->speechTokenizer->decode(best.codes);
    decode = std::min(decode, bench::secondsSince(start));
  }
  const double audioSeconds = static_cast<double>(frames) * frameSeconds;
  const double codecRate = codecFlopsPerSecondOfAudio * audioSeconds / decode;
  std::printf("codec decode: %.0f ms for %.1f s of audio, %.3f of real time, about %.0f GFLOP/s, "
              "%.0f%% of the GEMM rate  [load %.1f]\n",
              decode * 1e3, audioSeconds, decode / audioSeconds, codecRate,
              100.0 * codecRate / gemmRate, bench::loadAverage());

  double pipeline = std::numeric_limits<double>::infinity();
  for (int r = 0; r < repetitions; ++r) {
    pipeline = std::min(pipeline, runPipeline(*model, take, frames));
  }
  std::printf("whole pipeline: %.2f s for %lld frames (%.1f s of audio), real-time factor %.3f  "
              "[load %.1f]\n",
              pipeline, static_cast<long long>(frames), audioSeconds, pipeline / audioSeconds,
              bench::loadAverage());
  bench::printPeakMemory();
  return 0;
}
