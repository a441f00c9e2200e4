#pragma once

// The speech tokenizer's checkpoint (speech_tokenizer/*.safetensors) is stored under the names and
// in the tensor layouts of the training code that produced it. These functions bring it into the
// keys and channels-last layouts of the speech tokenizer's module tree.

#include "Array/Array.h"
#include "Array/Safetensors.h"

namespace qwen3tts {

// The codec checkpoint remapped onto the speech tokenizer's module keys: decoder and encoder
// renames, the decoder codebooks derived from their running sums (embedding_sum divided row by
// row by cluster_usage clipped to at least 1e-5), the encoder codebook sums regrouped under
// embeddingSum / clusterUsage, ".initialized" flags of the encoder quantizer dropped, and
// convolution kernels transposed into channels-last layouts (judged, where the layout is not
// implied, by Qwen3TTSModel::checkArrayShapeQwen3, the test stored checkpoints rely on). Keys no
// rule matches pass through unchanged; whether the result fits the module tree is for the strict
// update to decide. Pure: the input is not changed, and a derived table is the only new data.
nd::ArrayMap sanitizeSpeechTokenizerWeights(const nd::ArrayMap &weights);

} // namespace qwen3tts
