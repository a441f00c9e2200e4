#pragma once

// Choosing the next codec token from one step's logits. Scores are worked on in float32 rows of
// the vocabulary; an excluded token holds -inf and a NaN score counts as -inf.

#include "Array/Array.h"
#include "Array/Random.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qwen3tts {

// The sampling steps with their working buffers, so that a generation that samples every frame
// reuses them instead of allocating per token. One sampler serves one thread.
class TokenSampler {
public:
  // Draws from the process-wide generator, or from `stream` when given (it must outlive the
  // sampler), so that sequences generated together each draw as they would alone.
  explicit TokenSampler(nd::random::Stream *stream = nullptr)
      : stream_(stream) {}

  // The next token of logits [batch, time, V] (last time step), [batch, V] or [V]. In order:
  // suppressTokens set to -inf (ids outside the vocabulary are ignored); the repetition penalty
  // on each distinct id of generatedTokens (a score below 0 multiplied, else divided; skipped at
  // exactly 1); then at temperature <= 0 the arg-max, int32 [batch, 1]; otherwise the
  // end-of-speech score is kept aside, top-k (0 < topK < V) and top-p (0 < topP < 1) applied, the
  // kept score written back, and one categorical draw per row at `temperature`, int32 [1, batch].
  nd::Array sampleToken(const nd::Array &logits, float temperature, std::int64_t topK, float topP,
                        float repetitionPenalty, std::span<const std::int64_t> generatedTokens,
                        const std::optional<std::vector<std::int64_t>> &suppressTokens,
                        std::optional<std::int64_t> eosTokenId);

  // Every score outside the k largest of its row set to -inf; unchanged unless 0 < k < V. Which
  // of tied scores at the boundary survives is unspecified.
  nd::Array applyTopK(const nd::Array &logits, std::int64_t k);

  // Every score whose running sum of exp(score), taken from the smallest score upwards and not
  // normalised, is at most 1 - p set to -inf; unchanged unless 0 < p < 1.
  nd::Array applyTopP(const nd::Array &logits, float p);

  // One index per row drawn from softmax(logits / temperature) with the sampler's random
  // generator, int32 [batch]. A temperature whose reciprocal overflows float32 takes the
  // arg-max, its limit. Throws nd::ArrayError when a row has nothing left to draw.
  nd::Array categoricalSampling(const nd::Array &logits, float temperature);

private:
  // Copies logits into scores_ as float32 rows over the last axis; returns the vocabulary size.
  std::int64_t load(const nd::Array &logits);
  nd::Array stored(nd::Shape shape) const;
  void suppress(std::span<const std::int64_t> ids);
  void penalise(std::span<const std::int64_t> history, float penalty);
  void topK(std::int64_t k);
  void topP(float p);
  // int32 [rows] of the arg-max or of draws from the current scores.
  nd::Array argmaxRows() const;
  nd::Array drawRows(float temperature);

  nd::random::Stream *stream_;
  std::int64_t rows_ = 0;
  std::int64_t vocab_ = 0;
  std::vector<float> scores_;
  std::vector<std::int32_t> order_;
  std::vector<float> weights_;
  std::vector<std::uint8_t> seen_;
  std::vector<float> eosScores_;
};

// The same steps with a sampler of their own.
nd::Array sampleToken(const nd::Array &logits, float temperature, std::int64_t topK, float topP,
                      float repetitionPenalty, std::span<const std::int64_t> generatedTokens,
                      const std::optional<std::vector<std::int64_t>> &suppressTokens,
                      std::optional<std::int64_t> eosTokenId);
nd::Array applyTopK(const nd::Array &logits, std::int64_t k);
nd::Array applyTopP(const nd::Array &logits, float p);
nd::Array categoricalSampling(const nd::Array &logits, float temperature);

} // namespace qwen3tts
