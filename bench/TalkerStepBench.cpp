// One codec frame of a full-size talker with random weights: a talker step over one new position
// and the code predictor's fifteen steps, after a prompt. Prints the time per frame and the
// weight bytes it reads per second next to the machine's measured read bandwidth.
//
// Usage: TalkerStepBench [8bit|bfloat16] [frames] [rows]. 8bit (the default) is the base
// checkpoint's 8-bit affine, group 64, with quantised embeddings; bfloat16 the voice-design
// checkpoint's. rows (1 to 4, default 1) is the number of sequences stepped together, as a Studio
// run's batched takes are.

#include "Array/Ops.h"
#include "Array/Quantized.h"
#include "Array/ThreadPool.h"
#include "NN/QuantizableLayer.h"
#include "Qwen3TTS/Models/Qwen3TTSTalker.h"
#include "bench/FullSizeModels.h"
#include "bench/KernelPathChoice.h"
#include "bench/ReadBandwidth.h"
#include "bench/RunMeasures.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using qwen3tts::Qwen3TTSTalkerForConditionalGeneration;

std::uint64_t nextRandom(std::uint64_t &state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Random contents of every parameter's shape and dtype: packed words anywhere, small floats
// elsewhere (speed does not depend on the values).
nd::ArrayMap randomWeights(const nn::Module &talker) {
  nd::ArrayMap weights;
  std::uint64_t state = 88172645463325252ULL;
  for (const auto &[key, placeholder] : talker.parameters()) {
    nd::Array value = nd::Array::allocate(placeholder.shape(), placeholder.dtype());
    if (placeholder.dtype() == nd::DType::uint32) {
      std::uint32_t *words = value.mutableData<std::uint32_t>();
      for (std::int64_t i = 0; i < value.size(); ++i) {
        words[i] = static_cast<std::uint32_t>(nextRandom(state));
      }
    } else {
      std::vector<float> values(static_cast<std::size_t>(value.size()));
      for (float &v : values) {
        v = static_cast<float>(nextRandom(state) >> 40) * 0x1.0p-24f * 0.02f - 0.01f;
      }
      // Both checkpoints store their float tensors (scales and biases included) as bfloat16.
      value = nd::astype(nd::array(values, placeholder.shape()), nd::DType::bfloat16);
    }
    weights[key] = value;
  }
  return weights;
}

} // namespace

int main(int argc, char **argv) {
  bench::chooseKernelPathFromEnvironment();
  const bool bfloat16 = argc > 1 && std::strcmp(argv[1], "bfloat16") == 0;
  const int frames = argc > 2 ? std::stoi(argv[2]) : 20;
  const std::int64_t rows = argc > 3 ? std::stoll(argv[3]) : 1;
  const double bandwidth = bench::measureReadBandwidthGBs();

  qwen3tts::Qwen3TTSTalkerConfig config;
  config.codePredictorConfig = qwen3tts::Qwen3TTSCodePredictorConfig();
  Qwen3TTSTalkerForConditionalGeneration talker(config);
  if (!bfloat16) {
    nn::quantize(talker, {64, 8, nd::QuantizationMode::affine},
                 [](const std::string &, const nn::Module &) { return true; });
  }
  talker.update(randomWeights(talker));
  const std::int64_t steps = config.codePredictorConfig->numCodeGroups - 1;
  const double bytes = bench::frameWeightBytes(talker, steps);

  const std::int64_t prompt = 32;
  qwen3tts::KVCacheList cache = talker.makeCache(prompt + frames);
  auto output =
      talker.forward(nd::full({rows, prompt, config.hiddenSize}, nd::Array(0.01f)), {}, {}, &cache);
  const auto greedy = [](const nd::Array &logits) {
    return nd::astype(nd::argmax(logits, -1, true), nd::DType::int32);
  };
  double talkerSeconds = 0;
  double predictorSeconds = 0;
  for (int frame = 0; frame < frames; ++frame) {
    const nd::Array hidden = nd::slice(output.hiddenStates, 1, output.hiddenStates.shape(1) - 1,
                                       output.hiddenStates.shape(1));
    const nd::Array code = greedy(nd::squeeze(
        nd::slice(output.logits, 1, output.logits.shape(1) - 1, output.logits.shape(1)), 1));
    auto start = std::chrono::steady_clock::now();
    const std::vector<nd::Array> codes =
        talker.codePredictor->predictFrameCodes(hidden, code, talker.getInputEmbeddings(), greedy);
    predictorSeconds += bench::secondsSince(start);
    start = std::chrono::steady_clock::now();
    output = talker.forward(talker.getInputEmbeddings().forward(code), {}, {}, &cache);
    talkerSeconds += bench::secondsSince(start);
  }
  const double frameSeconds = (talkerSeconds + predictorSeconds) / frames;
  const double weightGBs = bytes / frameSeconds * 1e-9;
  std::printf("weights %s, threads %d, rows %lld, measured read bandwidth %.1f GB/s\n",
              bfloat16 ? "bfloat16" : "8-bit affine g64", nd::threadCount(),
              static_cast<long long>(rows), bandwidth);
  std::printf("per frame: %.1f ms (talker step %.1f ms, code predictor %.1f ms), %.2f frames/s\n",
              frameSeconds * 1e3, talkerSeconds / frames * 1e3, predictorSeconds / frames * 1e3,
              1.0 / frameSeconds);
  std::printf("weights read per frame %.3f GB: %.1f GB/s, %.0f%% of the read bandwidth\n",
              bytes * 1e-9, weightGBs, 100.0 * weightGBs / bandwidth);
  return 0;
}
