#pragma once

#include "Array/Array.h"
#include "Array/Safetensors.h"
#include "NN/Module.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace talvoro::testmodels {

// The smallest codec that loads from a checkpoint in the training layout. The loader tells the
// stored layout of a convolution kernel from its shape alone, which rules out kernel-1
// convolutions of 2 to 64 input channels, so the last decoder block keeps 65 channels and
// decoder_dim is 16 · 65. Upsample rates [2, 2, 2, 2] and one ratio 2 give 32 samples per frame;
// grouped key/value heads and 16 codebooks (a semantic one of 96 entries, acoustic ones of 64)
// keep every feature of the full codec. No encoder section.
qwen3tts::Qwen3TTSTokenizerConfig smallCodecConfig();

// speech_tokenizer/config.json for `config`: the top-level keys and the decoder section.
nlohmann::json codecConfigJson(const qwen3tts::Qwen3TTSTokenizerConfig &config);

// Random float32 weights of the codec decoder of `config` under the keys and in the layouts the
// training code stores: convolution kernels [out, in, kernel], transposed-convolution kernels
// [in, out, kernel], decoder blocks numbered decoder.decoder.0 … 6 with their ".block.N." parts,
// and codebooks as running sums (`_codebook.embedding_sum` with `_codebook.cluster_usage`, one
// usage in each codebook 0), the semantic ones of semantic_codebook_size rows. Weights are
// scaled by their fan-in so the waveform stays mostly inside [−1, 1]. The same seed gives the
// same values on every machine.
nd::ArrayMap codecCheckpointWeights(const qwen3tts::Qwen3TTSTokenizerDecoderConfig &config,
                                    std::uint64_t seed);

// Writes modelFolder/speech_tokenizer/config.json and model.safetensors (the folders are made
// as needed). `config` must have a decoder section.
void writeTestCodec(const std::filesystem::path &modelFolder,
                    const qwen3tts::Qwen3TTSTokenizerConfig &config, std::uint64_t seed);

// Random weights for every parameter of a codec module tree, in the tree's own keys and
// layouts: for tests of modules built with sizes no stored checkpoint could load. Scaled by kind
// (key suffix) like codecCheckpointWeights.
nd::ArrayMap randomCodecParameters(const nn::Module &module, std::uint64_t seed);

} // namespace talvoro::testmodels
