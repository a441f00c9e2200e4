/*
 * Picks token ids from logits by editing a private float32 copy of the scores in place. load fills
 * scores_ and sets rows_ and vocab_, which the other steps index by, so it has to run first in
 * each public method. The filters then overwrite excluded scores with -inf, and argmaxRows or
 * drawRows turns what remains into one index per row. The buffers persist between calls on one
 * TokenSampler, while the free functions build a fresh sampler for each call.
 */
#include "Qwen3TTS/Models/Qwen3TTSSampling.h"

#include "Array/Ops.h"
#include "Array/Random.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

namespace qwen3tts {
namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// NaN sorts and compares as -inf, so a damaged score is never chosen over a real one.
float rank(float score) {
  // Comparisons with NaN are false both ways, which would break the strict weak ordering that
  // std::nth_element and std::stable_sort require.
  return std::isnan(score) ? minusInfinity : score;
}

// The shape sampleToken works on: the last time step of [batch, time, V], [batch, V] as it is,
// anything else with a leading axis of 1.
nd::Array sampledRows(const nd::Array &logits) {
  if (logits.ndim() == 3) {
    return nd::squeeze(nd::slice(logits, 1, logits.shape(1) - 1, logits.shape(1)), 1);
  }
  if (logits.ndim() == 2) {
    return logits;
  }
  return nd::expandDims(logits, 0);
}

} // namespace

std::int64_t TokenSampler::load(const nd::Array &logits) {
  if (logits.ndim() < 1 || logits.shape(-1) == 0) {
    throw std::invalid_argument("sampling: logits " + nd::formatShape(logits.shape()) +
                                " have no vocabulary axis");
  }
  const nd::Array values = nd::astype(logits, nd::DType::float32).contiguous();
  vocab_ = logits.shape(-1);
  // Leading axes are flattened together: [2, 3, V] gives 6 rows, so row r starts at r * vocab_.
  rows_ = values.size() / vocab_;
  scores_.resize(static_cast<std::size_t>(values.size()));
  std::memcpy(scores_.data(), values.data<float>(), scores_.size() * sizeof(float));
  return vocab_;
}

nd::Array TokenSampler::stored(nd::Shape shape) const {
  return nd::Array::fromBuffer(scores_.data(), std::move(shape), nd::DType::float32);
}

void TokenSampler::suppress(std::span<const std::int64_t> ids) {
  for (const std::int64_t id : ids) {
    if (id < 0 || id >= vocab_) {
      continue;
    }
    for (std::int64_t row = 0; row < rows_; ++row) {
      scores_[static_cast<std::size_t>(row * vocab_ + id)] = minusInfinity;
    }
  }
}

// seen_ limits the penalty to one application per id: with penalty 2 and history {7, 7}, a score
// of 3 becomes 1.5, not 0.75. Negative scores are multiplied because dividing -3 by 2 would raise
// it to -1.5, whereas -6 makes the token less likely.
void TokenSampler::penalise(std::span<const std::int64_t> history, float penalty) {
  seen_.assign(static_cast<std::size_t>(vocab_), 0);
  for (const std::int64_t id : history) {
    if (id < 0 || id >= vocab_ || seen_[static_cast<std::size_t>(id)] != 0) {
      continue;
    }
    seen_[static_cast<std::size_t>(id)] = 1;
    for (std::int64_t row = 0; row < rows_; ++row) {
      float &score = scores_[static_cast<std::size_t>(row * vocab_ + id)];
      score = score < 0.0f ? score * penalty : score / penalty;
    }
  }
}

// Needs 0 < k < vocab_, which both callers check. The partial ordering puts the k best ids first
// without sorting either side: scores {1, 4, 2, 3} with k = 2 leave ids 1 and 3 in front, so ids 0
// and 2 become -inf.
void TokenSampler::topK(std::int64_t k) {
  order_.resize(static_cast<std::size_t>(vocab_));
  for (std::int64_t row = 0; row < rows_; ++row) {
    float *scores = scores_.data() + row * vocab_;
    std::iota(order_.begin(), order_.end(), 0);
    std::nth_element(
        order_.begin(), order_.begin() + (k - 1), order_.end(),
        [scores](std::int32_t a, std::int32_t b) { return rank(scores[a]) > rank(scores[b]); });
    for (auto it = order_.begin() + k; it != order_.end(); ++it) {
      scores[*it] = minusInfinity;
    }
  }
}

// Works on exp(score) as given. For scores ln 0.1, ln 0.2 and ln 0.7 with p = 0.8 the threshold is
// about 0.2 and the running sums are 0.1, 0.3 and 1.0, so only the first token is dropped.
void TokenSampler::topP(float p) {
  order_.resize(static_cast<std::size_t>(vocab_));
  weights_.resize(static_cast<std::size_t>(vocab_));
  const float threshold = 1.0f - p;
  for (std::int64_t row = 0; row < rows_; ++row) {
    float *scores = scores_.data() + row * vocab_;
    std::iota(order_.begin(), order_.end(), 0);
    // Ids start in ascending order and the sort is stable, so among tied scores the lower id gets
    // the smaller running sum and is dropped first.
    std::stable_sort(order_.begin(), order_.end(), [scores](std::int32_t a, std::int32_t b) {
      return rank(scores[a]) < rank(scores[b]);
    });
    // Running sums in ascending order first, so removing the tail cannot change them.
    float runningSum = 0.0f;
    for (const std::int32_t id : order_) {
      runningSum += std::exp(rank(scores[id]));
      // Stored by token id, not by sorted position, so the second loop can walk the row in order.
      weights_[static_cast<std::size_t>(id)] = runningSum;
    }
    for (std::int64_t id = 0; id < vocab_; ++id) {
      if (!(weights_[static_cast<std::size_t>(id)] > threshold)) {
        scores[id] = minusInfinity;
      }
    }
  }
}

// Ties go to the lowest id because only a strictly greater score replaces the best; a row of
// nothing but -inf or NaN yields 0.
nd::Array TokenSampler::argmaxRows() const {
  nd::Array result = nd::Array::allocate({rows_}, nd::DType::int32);
  std::int32_t *out = result.mutableData<std::int32_t>();
  for (std::int64_t row = 0; row < rows_; ++row) {
    const float *scores = scores_.data() + row * vocab_;
    // The best score kept beside its index, so that no step waits on reloading it.
    std::int64_t best = 0;
    float bestScore = rank(scores[0]);
    for (std::int64_t id = 1; id < vocab_; ++id) {
      const float score = rank(scores[id]);
      if (score > bestScore) {
        best = id;
        bestScore = score;
      }
    }
    out[row] = static_cast<std::int32_t>(best);
  }
  return result;
}

nd::Array TokenSampler::drawRows(float temperature) {
  // A temperature of 1e-40 has a reciprocal beyond float32 range; scaling by infinity would turn a
  // score of 0 into NaN, so the arg-max is taken instead.
  const float scale = 1.0f / temperature;
  if (!std::isfinite(scale)) {
    return argmaxRows();
  }
  for (float &score : scores_) {
    score *= scale;
  }
  // A view of the working buffer, owning nothing: the draw reads it before this call returns.
  const std::shared_ptr<const void> unowned(std::shared_ptr<const void>(), scores_.data());
  const nd::Array scaled =
      nd::Array::wrap(scores_.data(), {rows_, vocab_}, nd::DType::float32, unowned);
  return stream_ != nullptr ? nd::random::categorical(scaled, *stream_)
                            : nd::random::categorical(scaled);
}

nd::Array TokenSampler::sampleToken(const nd::Array &logits, float temperature, std::int64_t topK,
                                    float topP, float repetitionPenalty,
                                    std::span<const std::int64_t> generatedTokens,
                                    const std::optional<std::vector<std::int64_t>> &suppressTokens,
                                    std::optional<std::int64_t> eosTokenId) {
  const std::int64_t vocab = load(sampledRows(logits));
  if (suppressTokens && !suppressTokens->empty()) {
    suppress(*suppressTokens);
  }
  if (!generatedTokens.empty() && repetitionPenalty != 1.0f) {
    penalise(generatedTokens, repetitionPenalty);
  }
  if (temperature <= 0.0f) {
    return nd::reshape(argmaxRows(), {rows_, 1});
  }
  const bool keepEos = eosTokenId && *eosTokenId >= 0 && *eosTokenId < vocab;
  // Saved after suppression and penalty, so writing it back undoes only top-k and top-p: a
  // suppressed end token stays at -inf.
  eosScores_.clear();
  if (keepEos) {
    for (std::int64_t row = 0; row < rows_; ++row) {
      eosScores_.push_back(scores_[static_cast<std::size_t>(row * vocab + *eosTokenId)]);
    }
  }
  if (topK > 0 && topK < vocab) {
    this->topK(topK);
  }
  if (topP > 0.0f && topP < 1.0f) {
    this->topP(topP);
  }
  // This can leave k + 1 candidates: with k = 2, top-p off and the end token ranked fifth, three
  // tokens remain in the draw.
  if (keepEos) {
    for (std::int64_t row = 0; row < rows_; ++row) {
      scores_[static_cast<std::size_t>(row * vocab + *eosTokenId)] =
          eosScores_[static_cast<std::size_t>(row)];
    }
  }
  return nd::reshape(drawRows(temperature), {1, rows_});
}

nd::Array TokenSampler::applyTopK(const nd::Array &logits, std::int64_t k) {
  const std::int64_t vocab = load(logits);
  if (k > 0 && k < vocab) {
    topK(k);
  }
  return stored(logits.shape());
}

nd::Array TokenSampler::applyTopP(const nd::Array &logits, float p) {
  load(logits);
  if (p > 0.0f && p < 1.0f) {
    topP(p);
  }
  return stored(logits.shape());
}

nd::Array TokenSampler::categoricalSampling(const nd::Array &logits, float temperature) {
  load(logits);
  nd::Shape shape = logits.shape();
  // load has already refused logits without axes, so there is a last axis to drop: [2, 3, V] gives
  // [2, 3] and [V] gives a scalar shape.
  shape.pop_back();
  return nd::reshape(drawRows(temperature), shape);
}

nd::Array sampleToken(const nd::Array &logits, float temperature, std::int64_t topK, float topP,
                      float repetitionPenalty, std::span<const std::int64_t> generatedTokens,
                      const std::optional<std::vector<std::int64_t>> &suppressTokens,
                      std::optional<std::int64_t> eosTokenId) {
  return TokenSampler().sampleToken(logits, temperature, topK, topP, repetitionPenalty,
                                    generatedTokens, suppressTokens, eosTokenId);
}

nd::Array applyTopK(const nd::Array &logits, std::int64_t k) {
  return TokenSampler().applyTopK(logits, k);
}

nd::Array applyTopP(const nd::Array &logits, float p) {
  return TokenSampler().applyTopP(logits, p);
}

nd::Array categoricalSampling(const nd::Array &logits, float temperature) {
  return TokenSampler().categoricalSampling(logits, temperature);
}

} // namespace qwen3tts
