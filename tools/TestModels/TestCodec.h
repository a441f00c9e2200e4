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

// An encoder section for smallCodecConfig(): 32 samples per frame like its decoder (four stages
// of ratio 2, then a downsample stride of 2), 18 codebooks of 64 entries (16 make a frame), two
// transformer layers with grouped key/value heads. Every encoder kernel is stored transposed
// whatever its shape, so the sizes can stay small.
qwen3tts::Qwen3TTSTokenizerEncoderConfig smallCodecEncoderConfig();

// speech_tokenizer/config.json for `config`: the top-level keys and the sections it has.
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

// Random float32 weights of the codec encoder of `config` in the training layout: convolution
// kernels [out, in, kernel] numbered as the training code's layer list (four stages and one
// residual unit each, as the loader maps them), transformer layers with `mlp.fc1`/`fc2` and
// `*_layernorm`, the quantizers as `semantic_`/`acoustic_residual_vector_quantizer` with
// codebooks as `codebook.embed_sum` and `codebook.cluster_usage` (one usage in each codebook 0)
// and a `codebook.initialized` flag. The same seed gives the same values on every machine.
nd::ArrayMap codecEncoderCheckpointWeights(const qwen3tts::Qwen3TTSTokenizerEncoderConfig &config,
                                           std::uint64_t seed);

// Writes modelFolder/speech_tokenizer/config.json and model.safetensors (the folders are made
// as needed), with the encoder's weights when `config` has an encoder section. `config` must
// have a decoder section.
void writeTestCodec(const std::filesystem::path &modelFolder,
                    const qwen3tts::Qwen3TTSTokenizerConfig &config, std::uint64_t seed);

// Random weights for every parameter of a codec module tree, in the tree's own keys and
// layouts: for tests of modules built with sizes no stored checkpoint could load. Scaled by kind
// (key suffix) like codecCheckpointWeights.
nd::ArrayMap randomCodecParameters(const nn::Module &module, std::uint64_t seed);

} // namespace talvoro::testmodels
