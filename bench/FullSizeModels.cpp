/*
 * Builds the benchmark model folders and counts the weight bytes one frame reads. Writing goes
 * from a weight format to one set of options, from which both the config and the tensors are made,
 * so the two agree. The tokenizer and codec are then added to the same folder. The check for an
 * existing model and the final rename use the same path, so a caller can test first and write only
 * when the folder is absent.
 */
#include "bench/FullSizeModels.h"

#include "Array/Ops.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"
#include "tools/TestModels/TestCodec.h"
#include "tools/TestModels/TestModelFolder.h"
#include "tools/TestModels/TestTokenizer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace bench {
namespace {

namespace fs = std::filesystem;
using talvoro::testmodels::TestModelOptions;
using talvoro::testmodels::TestWeightFormat;

constexpr std::uint64_t seed = 7;

fs::path cacheRoot() {
  // Only an absolute path counts: an empty or relative value falls through to HOME, which must
  // pass the same test.
  if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') {
    return fs::path(cache) / "Talvoro" / "bench-models";
  }
  const char *home = std::getenv("HOME");
  if (home == nullptr || *home != '/') {
    throw std::runtime_error("neither XDG_CACHE_HOME nor HOME names a folder for the models");
  }
  return fs::path(home) / ".cache" / "Talvoro" / "bench-models";
}

TestModelOptions fullSizeOptions(FullSizeWeights weights) {
  TestModelOptions options;
  options.seed = seed;
  options.tokenMap = false;
  // Set before the weight format is chosen, because the affine8 branch copies the talker's hidden
  // size into the speaker encoder.
  options.talker = qwen3tts::Qwen3TTSTalkerConfig();
  options.talker.codePredictorConfig = qwen3tts::Qwen3TTSCodePredictorConfig();
  if (weights == FullSizeWeights::affine8) {
    options.weights = TestWeightFormat::affine8;
    options.groupSize = 64;
    options.quantizedEmbeddings = true;
    options.ttsModelType = "base";
    options.speakerEncoder = qwen3tts::Qwen3TTSSpeakerEncoderConfig();
    options.speakerEncoder->encDim = options.talker.hiddenSize;
  } else {
    options.weights = TestWeightFormat::bfloat16;
    options.ttsModelType = "voice_design";
  }
  return options;
}

// A copy of the 2-D `tensor` with row `row` set to zero.
nd::Array withZeroRow(const nd::Array &tensor, std::int64_t row) {
  // Row 2 of 5 gives rows 0 to 1, one zero row, then rows 3 to 4, so the shape and the later row
  // indices stay as they were.
  return nd::concatenate({nd::slice(tensor, 0, 0, row),
                          nd::zeros({1, tensor.shape(1)}, tensor.dtype()),
                          nd::slice(tensor, 0, row + 1, tensor.shape(0))},
                         0);
}

// The end-of-speech logit becomes exactly 0 whatever the hidden state, below the largest of the
// two thousand other allowed codes.
void silenceEndOfSpeech(nd::ArrayMap &weights, std::int64_t eos) {
  for (const char *key :
       {"talker.codec_head.weight", "talker.codec_head.scales", "talker.codec_head.biases"}) {
    // Packed uint32 words stay as they are: with the row's scales and biases zero, it yields 0
    // whatever the words hold. In bfloat16 the weight row itself is zeroed.
    if (auto entry = weights.find(key);
        entry != weights.end() && entry->second.dtype() != nd::DType::uint32) {
      entry->second = withZeroRow(entry->second, eos);
    }
  }
}

void writeFolder(const fs::path &folder, FullSizeWeights weights) {
  const TestModelOptions options = fullSizeOptions(weights);
  fs::create_directories(folder);
  talvoro::testmodels::writeJsonFile(folder / "config.json",
                                     talvoro::testmodels::testModelConfigJson(options));
  {
    // The inner scope frees the tensors before the codec is written, which keeps the two from
    // adding up in memory.
    nd::ArrayMap tensors = talvoro::testmodels::testModelWeights(options);
    silenceEndOfSpeech(tensors, options.talker.codecEosTokenId);
    nd::saveSafetensors(folder / "model.safetensors", tensors);
  }
  talvoro::testmodels::writeTestTokenizer(folder);
  qwen3tts::Qwen3TTSTokenizerConfig codec;
  codec.decoderConfig.emplace();
  codec.decoderConfig->semanticCodebookSize = 2048;
  talvoro::testmodels::writeTestCodec(folder, codec, seed);
}

} // namespace

const char *weightsName(FullSizeWeights weights) {
  return weights == FullSizeWeights::affine8 ? "8-bit affine g64" : "bfloat16";
}

fs::path fullSizeModelFolder(FullSizeWeights weights) {
  // Existence is the only test for reuse, so a change to the options or the layout needs a new
  // name here, or old folders stay in use.
  return cacheRoot() /
         (weights == FullSizeWeights::affine8 ? "base-8bit-g64-v1" : "design-bf16-v1");
}

bool hasFullSizeModel(FullSizeWeights weights) {
  return fs::is_directory(fullSizeModelFolder(weights));
}

void writeFullSizeModel(FullSizeWeights weights) {
  const fs::path folder = fullSizeModelFolder(weights);
  const fs::path partial = folder.string() + ".partial";
  // Clears what an interrupted run left behind.
  fs::remove_all(partial);
  std::printf("writing %s (once) ...\n", folder.c_str());
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  writeFolder(partial, weights);
  fs::rename(partial, folder);
  std::printf("written in %.0f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

double frameWeightBytes(const nn::Module &talker, std::int64_t predictorSteps) {
  double bytes = 0;
  for (const auto &[key, value] : talker.parameters()) {
    const auto starts = [&key](const char *prefix) { return key.starts_with(prefix); };
    const auto size = static_cast<double>(value.nbytes());
    // Prefixes match from the start of the key, so "code_predictor.model.layers." misses this
    // branch and is multiplied below. With 10 bytes here, 4 there and 15 steps, the sum is 10 + 60
    // = 70.
    if (starts("model.layers.") || starts("codec_head.") || starts("code_predictor.lm_head.")) {
      bytes += size;
    } else if (starts("code_predictor.model.layers.") ||
               starts("code_predictor.small_to_mtp_projection.")) {
      bytes += size * static_cast<double>(predictorSteps);
    }
  }
  return bytes;
}

} // namespace bench
