/*
 * Samples one index per row of logits by adding Gumbel noise and taking the largest score, with
 * noise that depends only on a key, a draw number and an entry index. Both public overloads check
 * the logits, reserve one draw number per row, then hand the key and first number to a shared
 * parallel loop. They differ in where the counter lives: in a mutex-guarded generator for the
 * whole process, or in the caller's stream. Since the numbers are reserved before the loop starts,
 * the order in which rows are processed cannot change a result.
 */
#include "Array/Random.h"

#include "Array/Detail/Philox.h"
#include "Array/Ops.h"
#include "Array/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace nd::random {
namespace {

// The key and nextDraw are read and changed together under the mutex; otherwise a draw could pair
// a new seed with an old position.
struct Generator {
  std::mutex mutex;
  detail::PhiloxKey key{0, 0};
  std::uint64_t nextDraw = 0;
};

Generator &generator() {
  static Generator instance;
  return instance;
}

// Gumbel noise from a uniform in (0, 1): 32 random bits, centred in their interval.
double gumbel(std::uint32_t bits) {
  // The half step keeps both logarithms finite: bits 0 gives 2^-33 and the largest word gives 1 -
  // 2^-33, so the noise runs from about -3.1 to 22.9.
  const double uniform = (static_cast<double>(bits) + 0.5) * 0x1p-32;
  return -std::log(-std::log(uniform));
}

// Gumbel-max: the entry with the largest logit + noise, entry j's noise being word j % 4 of
// Philox at counter (draw, j / 4). Among +inf entries only the noise counts. -1 when no entry
// is above -inf.
std::int64_t drawRow(const float *logits, std::int64_t count, std::uint64_t draw,
                     const detail::PhiloxKey &key) {
  const bool infinite = std::any_of(logits, logits + count, [](float value) {
    return value == std::numeric_limits<float>::infinity();
  });
  std::int64_t best = -1;
  double bestScore = -std::numeric_limits<double>::infinity();
  detail::PhiloxCounter words{};
  for (std::int64_t j = 0; j < count; ++j) {
    // One block serves four entries, so entry 5 uses word 1 of block 1. This must come before the
    // skip below, or a skipped entry 4 would leave entries 5 to 7 with stale words.
    if (j % 4 == 0) {
      const auto block = static_cast<std::uint64_t>(j / 4);
      words = detail::philox4x32(
          {static_cast<std::uint32_t>(draw), static_cast<std::uint32_t>(draw >> 32),
           static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(block >> 32)},
          key);
    }
    const float logit = logits[j];
    // NaN fails both tests, so it counts as -inf.
    if (!(logit > -std::numeric_limits<float>::infinity()) ||
        (infinite && logit != std::numeric_limits<float>::infinity())) {
      continue;
    }
    const double noise = gumbel(words[static_cast<std::size_t>(j % 4)]);
    // Adding noise to +inf would leave +inf and make such entries tie, so there the noise alone
    // decides.
    const double score = infinite ? noise : logit + noise;
    // The test on best accepts the first eligible entry; after that a tie keeps the earlier index.
    if (best < 0 || score > bestScore) {
      best = j;
      bestScore = score;
    }
  }
  return best;
}

detail::PhiloxKey keyOf(std::uint64_t seed) {
  return {static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)};
}

// Must run before rowsOf and drawRows, which divide by the length of the last axis.
void checkLogits(const Array &logits) {
  if (logits.ndim() < 1 || !isFloating(logits.dtype())) {
    throw ArrayError("categorical: logits must be floating with at least one axis, not " +
                     std::string(dtypeName(logits.dtype())) + " " + formatShape(logits.shape()));
  }
  const std::int64_t count = logits.shape(-1);
  if (count == 0) {
    throw ArrayError("categorical: the last axis of " + formatShape(logits.shape()) + " is empty");
  }
  if (count > std::numeric_limits<std::int32_t>::max()) {
    throw ArrayError("categorical: the last axis of " + formatShape(logits.shape()) +
                     " is too long for int32 indices");
  }
}

std::int64_t rowsOf(const Array &logits) {
  return logits.size() / logits.shape(-1);
}

// One draw per row of `logits` (checked), draw `firstDraw` + row with `key`.
Array drawRows(const Array &logits, const detail::PhiloxKey &key, std::uint64_t firstDraw) {
  const std::int64_t count = logits.shape(-1);
  const Array values = astype(logits, DType::float32).contiguous();
  const std::int64_t rows = values.size() / count;
  Shape shape = logits.shape();
  shape.pop_back();
  Array result = Array::allocate(shape, DType::int32);
  const float *in = values.data<float>();
  std::int32_t *out = result.mutableData<std::int32_t>();
  parallelFor(
      rows, std::max<std::int64_t>(1, 16384 / count), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
          // The draw number comes from the row index, not from the thread or chunk that handles
          // the row.
          const std::int64_t index =
              drawRow(in + row * count, count, firstDraw + static_cast<std::uint64_t>(row), key);
          if (index < 0) {
            throw ArrayError("categorical: every logit of row " + std::to_string(row) +
                             " is -inf or NaN");
          }
          out[row] = static_cast<std::int32_t>(index);
        }
      });
  return result;
}

} // namespace

void seed(std::uint64_t seed) {
  Generator &state = generator();
  std::lock_guard lock(state.mutex);
  state.key = keyOf(seed);
  state.nextDraw = 0;
}

Array categorical(const Array &logits) {
  checkLogits(logits);
  detail::PhiloxKey key{};
  std::uint64_t firstDraw = 0;
  {
    // The lock covers only the reservation, so concurrent calls get separate ranges of draws and
    // sample without blocking each other.
    Generator &state = generator();
    std::lock_guard lock(state.mutex);
    key = state.key;
    firstDraw = state.nextDraw;
    state.nextDraw += static_cast<std::uint64_t>(rowsOf(logits));
  }
  return drawRows(logits, key, firstDraw);
}

Array categorical(const Array &logits, Stream &stream) {
  checkLogits(logits);
  const std::uint64_t firstDraw = stream.nextDraw_;
  // Advanced before sampling, so a call that then throws on a row without a usable logit has still
  // used up its numbers.
  stream.nextDraw_ += static_cast<std::uint64_t>(rowsOf(logits));
  return drawRows(logits, keyOf(stream.seed_), firstDraw);
}

} // namespace nd::random
