#pragma once

// The speech tokenizer's checkpoint (speech_tokenizer/*.safetensors) is stored under the names and
// in the tensor layouts of the training code that produced it. These functions bring it into the
// keys and channels-last layouts of the speech tokenizer's module tree.

#include "Array/Array.h"
#include "Array/Safetensors.h"

namespace qwen3tts {

// Whether a convolution weight is already channels-last, [out, kernel, in], judged from its shape
// alone: a three-dimensional array (s0, s1, s2) counts as channels-last when s1 = 1 and s2 > 64,
// when s1 ≠ 1, s2 = 1 and s1 ≤ 64, or when neither is 1 and s1 < s2. Anything else, and every
// array that is not three-dimensional, does not. Stored checkpoints rely on this exact rule, so
// some small shapes load in neither layout (a kernel-1 convolution of 2 to 64 input channels).
bool checkArrayShapeQwen3(const nd::Array &array);

// The codec checkpoint remapped onto the speech tokenizer's module keys: decoder and encoder
// renames, the decoder codebooks derived from their running sums (embedding_sum divided row by
// row by cluster_usage clipped to at least 1e-5), the encoder codebook sums regrouped under
// embeddingSum / clusterUsage, ".initialized" flags of the encoder quantizer dropped, and
// convolution kernels transposed into channels-last layouts. Keys no rule matches pass through
// unchanged; whether the result fits the module tree is for the strict update to decide. Pure:
// the input is not changed, and a derived table is the only new data.
nd::ArrayMap sanitizeSpeechTokenizerWeights(const nd::ArrayMap &weights);

} // namespace qwen3tts
