#pragma once

// The generator's frame loop (greedy) on a full-size model, timed in its two halves, for the
// benchmarks that measure it.

#include "Array/Array.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "Qwen3TTS/Models/Qwen3TTSPrompts.h"

#include <cstdint>
#include <optional>

namespace bench {

// The voice description of the designed take.
inline constexpr const char *designInstruct = "A calm, warm voice of a middle-aged storyteller.";

struct Take {
  bool design = false;
  std::optional<nd::Array> speaker; // the base model speaks with a given speaker vector
};

// The take the benchmarks speak: designed for the bfloat16 model, with a speaker vector for the
// 8-bit one (a base model).
Take benchTake(const qwen3tts::Qwen3TTSModel &model, bool design);

qwen3tts::GenerationInputs promptOf(const qwen3tts::Qwen3TTSModel &model, const Take &take);

struct FrameLoop {
  std::int64_t promptPositions = 0;
  double prefill = 0;
  double talker = 0;    // per frame
  double predictor = 0; // per frame
  nd::Array codes;      // [1, frames, 16]
  int threads = 0;      // that the last frame took
};

// The talker step with the sampling of codebook 0, and the code predictor's fifteen steps with
// the frame's embedding sum. Each frame takes the thread count the frame loop measures for it,
// or `fixedThreads` of the pool's when that is above 0.
FrameLoop runFrameLoop(const qwen3tts::Qwen3TTSModel &model, const Take &take, std::int64_t frames,
                       int fixedThreads = 0);

} // namespace bench
