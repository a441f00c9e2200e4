#pragma once

#include "Array/Array.h"
#include "Qwen3TTS/Core/AudioGenerationInfo.h"

#include <cstdint>
#include <variant>

namespace qwen3tts {

// One event of a streamed generation: a generated codebook-0 token, the run's statistics, or
// the whole waveform. A stream sends them in this order of kinds.
struct AudioGeneration {
  struct Token {
    std::int64_t value = 0;
  };
  struct Audio {
    nd::Array samples; // one-dimensional, at the model's sample rate
  };

  std::variant<Token, AudioGenerationInfo, Audio> event;
};

} // namespace qwen3tts
