#pragma once

#include "Array/Array.h"
#include "Array/Safetensors.h"
#include "Qwen3TTS/Models/Qwen3TTSModelConfig.h"

#include <cstdint>
#include <string>

namespace talvoro::testmodels {

// A float32 array of `shape` with values drawn uniformly from [centre - spread, centre + spread]
// by a generator seeded from `seed` and `name`, so that every tensor of a checkpoint has its own
// stream and adding a tensor changes no other. The same arguments give the same values on every
// machine.
nd::Array randomTensor(const nd::Shape &shape, std::uint64_t seed, const std::string &name,
                       float spread, float centre = 0.0f);

// A talker small enough for fast tests, with every feature the full model has: a text width
// different from the talker's, grouped key/value heads and a code predictor of another width
// (so with its projection). Rotary sections keep their defaults.
qwen3tts::Qwen3TTSTalkerConfig smallTalkerConfig();

// Random float32 weights for the talker of `config` (with its code predictor when configured),
// every key and shape as the checkpoint stores them but relative to the talker
// ("model.norm.weight"; a model file holds them under "talker."). Linear weights are scaled by
// 1/sqrt(input width) and normalisation weights lie near 1, so activations stay of order one
// through every layer. Each tensor is drawn in float32 and then stored in `dtype` (rounded to
// nearest), so a full-size talker never needs a float32 copy of all of it.
nd::ArrayMap talkerWeights(const qwen3tts::Qwen3TTSTalkerConfig &config, std::uint64_t seed,
                           nd::DType dtype = nd::DType::float32);

} // namespace talvoro::testmodels
