#pragma once

// What every generation operation takes besides its text and voice.

#include "Array/Array.h"

#include <cstddef>
#include <cstdint>
#include <exception>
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
// Called while the codec decodes the frames, with the share of them decoded so far (up to 1).
using DecodeProgress = std::function<void(double fraction)>;

// One of the sequences of a batched generation, which share one prompt: what may differ between
// them. Its random draws are those the process-wide generator makes after being seeded with
// `seed`, so the sequence gives what it would give generated alone after that seeding.
struct BatchedSequence {
  std::uint64_t seed = 0;
  SamplingArguments sampling;
  std::int64_t maxTokens = 0;
  TokenCallback onToken;
  CompletionCallback onCompletion;
  DecodeProgress onDecoded;
};

// A batched sequence's waveform, or the error that ended that sequence alone (such as "No tokens
// generated"); the other sequences of the batch are not affected by it.
struct BatchedSpeech {
  nd::Array audio;
  std::exception_ptr error;
};

// Sequences generated in one batch at most: each weight pass then serves every row of a step,
// and every row stays what it would be alone.
inline constexpr std::size_t maximumBatchedSequences = 4;

} // namespace qwen3tts
