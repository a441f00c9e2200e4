#pragma once

#include "Array/Ops.h"
#include "NN/Module.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"
#include "tools/TestModels/TestCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace codec_test {

// A decoder with the default upsampling (1920 samples per frame) and few channels: too small to
// load from a stored checkpoint, fast enough to decode under the sanitizers.
inline qwen3tts::Qwen3TTSTokenizerDecoderConfig tinyDecoderConfig() {
  qwen3tts::Qwen3TTSTokenizerDecoderConfig config;
  config.latentDim = 16;
  config.codebookDim = 8;
  config.codebookSize = 32;
  config.decoderDim = 64;
  config.hiddenSize = 16;
  config.intermediateSize = 24;
  config.numHiddenLayers = 2;
  config.numAttentionHeads = 4;
  config.numKeyValueHeads = 2;
  config.headDim = 4;
  config.semanticCodebookSize = 48;
  return config;
}

// `module` (any codec module tree) with seeded random weights.
template <class M>
std::shared_ptr<M> withRandomWeights(std::shared_ptr<M> module, std::uint64_t seed = 7) {
  module->update(talvoro::testmodels::randomCodecParameters(*module, seed));
  return module;
}

// Codes [batch, codebooks, frames] below each codebook's size: codebook 0 below semanticSize,
// the others below codebookSize. Deterministic in `seed`.
inline nd::Array randomCodes(std::int64_t batch, std::int64_t codebooks, std::int64_t frames,
                             std::int64_t semanticSize, std::int64_t codebookSize,
                             std::uint32_t seed = 1) {
  std::vector<std::int32_t> values;
  std::uint32_t state = seed;
  for (std::int64_t b = 0; b < batch; ++b) {
    for (std::int64_t q = 0; q < codebooks; ++q) {
      for (std::int64_t t = 0; t < frames; ++t) {
        state = state * 1664525u + 1013904223u;
        const auto size = static_cast<std::uint32_t>(q == 0 ? semanticSize : codebookSize);
        values.push_back(static_cast<std::int32_t>((state >> 8) % size));
      }
    }
  }
  return nd::array(values, {batch, codebooks, frames});
}

// Varied values of order one of `shape`, different for each seed.
inline nd::Array signal(const nd::Shape &shape, float seed = 1.0f) {
  const nd::Array count = nd::arange(nd::elementCount(shape), nd::DType::float32);
  return nd::reshape(nd::sin(nd::add(nd::multiply(count, 0.731f + 0.1f * seed), seed)), shape);
}

// The largest |a − b| over two arrays of one shape; 0 when they are empty.
inline float maxDifference(const nd::Array &a, const nd::Array &b) {
  if (a.shape() != b.shape()) {
    ADD_FAILURE() << "shapes " << nd::formatShape(a.shape()) << " and "
                  << nd::formatShape(b.shape());
    return INFINITY;
  }
  return a.size() == 0 ? 0.0f : nd::max(nd::abs(nd::subtract(a, b))).item<float>();
}

} // namespace codec_test
