#pragma once

// Full-size model folders with random weights for the benchmarks: the 1.7B defaults (talker,
// code predictor and a full codec), written once into a cache folder outside the repository and
// reused. Their codec head gives the end-of-speech code a zero row, so with greedy decoding a
// take always runs to its token budget and every run measures the same number of frames.

#include "NN/Module.h"

#include <cstdint>
#include <filesystem>

namespace bench {

enum class FullSizeWeights {
  // As the base checkpoint: every linear layer and the talker's codec and text embeddings 8-bit
  // affine in groups of 64 with bfloat16 scales and biases, and a speaker encoder whose
  // embedding has the talker's width.
  affine8,
  // As the voice-design checkpoint: every tensor bfloat16, no speaker encoder.
  bfloat16,
};

const char *weightsName(FullSizeWeights weights);

// <cache>/Talvoro/bench-models/<name>, where <cache> is $XDG_CACHE_HOME or ~/.cache.
std::filesystem::path fullSizeModelFolder(FullSizeWeights weights);

bool hasFullSizeModel(FullSizeWeights weights);

// Writes the folder (minutes; several GB of memory while it runs). A folder is only ever seen
// complete: it is written beside its final name and renamed into place.
void writeFullSizeModel(FullSizeWeights weights);

// Bytes of the weights one frame reads: every talker layer and the codec head once, the code
// predictor's projection and layers once per step and each of its heads once (embedding rows are
// negligible).
double frameWeightBytes(const nn::Module &talker, std::int64_t predictorSteps);

} // namespace bench
