#pragma once

#include <cstdint>
#include <string>

namespace qwen3tts {

// The statistics of one streamed generation.
struct AudioGenerationInfo {
  std::int64_t promptTokenCount = 0;     // tokens of the input text
  std::int64_t generationTokenCount = 0; // codec frames generated
  double prefillTime = 0;                // seconds of the prompt pass; 0 where not measured
  double generateTime = 0;               // seconds of the whole generation
  double tokensPerSecond = 0;            // generated frames per second
  double peakMemoryUsage = 0;            // gigabytes (10^9 bytes)

  // Three lines without a trailing line break:
  //   Prompt:     12 tokens, 12000.00 tokens/s, 0.000s
  //   Generation: 40 tokens, 20.00 tokens/s, 2.000s
  //   Peak Memory Usage: 2.0 GB
  // The prompt rate divides by at least 1 ms; the peak is the shortest text that reads back as
  // the same double. Numbers never depend on the process locale.
  std::string summary() const;
};

} // namespace qwen3tts
