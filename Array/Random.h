#pragma once

// The process-wide random generator: Philox4x32-10, a counter-based generator, so a draw is a
// pure function of the seed, its position in the sequence of draws and the entry it is for, and
// never depends on the thread count or on how work is split.

#include "Array/Array.h"

#include <cstdint>

namespace nd::random {

// A sequence of draws of its own, apart from the process-wide one: a stream made from a seed
// draws exactly what the process-wide generator draws after seed() with that seed, so several
// generations that run together can each draw as it would alone. Not shared between threads.
class Stream {
public:
  explicit Stream(std::uint64_t seed)
      : seed_(seed) {}

private:
  friend Array categorical(const Array &logits, Stream &stream);

  std::uint64_t seed_;
  std::uint64_t nextDraw_ = 0;
};

// Restarts the sequence of draws from `seed`: the key is its two 32-bit halves (low word first)
// and the draw counter goes back to 0. Before the first call the generator is as after seed(0).
void seed(std::uint64_t seed);

// One index per row over the last axis, drawn with probabilities softmax(row): int32 of logits'
// shape without its last axis. Each row takes the next draw of the sequence, so one call over
// R rows draws what R calls over one row would. Entries of -inf, and NaN ones, are never drawn;
// when a row holds +inf entries, one of them is drawn uniformly. Throws when the last axis is
// empty or a row has no entry above -inf.
Array categorical(const Array &logits);
// The same, with the draws taken from `stream`.
Array categorical(const Array &logits, Stream &stream);

} // namespace nd::random
