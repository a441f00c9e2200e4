#pragma once

// What every generation operation takes besides its text and voice.

#include <cstdint>
#include <functional>

namespace qwen3tts {

// The sampling arguments every operation takes. Temperature 0 or below is greedy; topK and topP
// apply only when 0 < topK < vocabulary and 0 < topP < 1; the penalty acts on codebook 0 only.
struct SamplingArguments {
  float temperature = 0.0f;
  std::int64_t topK = 0;
  float topP = 0.0f;
  float repetitionPenalty = 1.0f;
};

// Receives each sampled codebook-0 code, once per generated frame.
using TokenCallback = std::function<void(std::int64_t token)>;
// Called once after the frame loop: true when the end-of-speech code ended it.
using CompletionCallback = std::function<void(bool reachedEnd)>;

} // namespace qwen3tts
