/*
 * Checks scaled dot-product attention and the fused decoding step built on it. Plain attention is
 * compared, within a tolerance, with a slow reference in double precision that handles one query
 * at a time. The fused cachedAttention is compared exactly with a chain of separate array
 * operations that ends in scaledDotProductAttention, so it relies on the first group of tests for
 * the correctness of the attention itself. Further tests bound the memory used, hold OpenBLAS to
 * one thread and cover queries without a visible key and shapes that do not fit.
 */
#include "Array/Fast.h"
#include "Array/Memory.h"
#include "Array/Ops.h"
#include "tests/Array/KernelTestSupport.h"

#include <cblas.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using nd::Array;
using nd::DType;
using nd::Shape;

// Selects both the overload that the test calls and the way the reference indexes the mask:
// queriesByKeys is one matrix for the whole batch, perBatch one matrix per batch entry, shared by
// its heads.
enum class MaskKind { none, causal, queriesByKeys, perBatch };

// heads has to be a multiple of kvHeads, because the reference divides them to find which heads
// share keys and values. valueDepth may differ from depth: it sets only the width of the output.
struct AttentionCase {
  std::int64_t batch, heads, kvHeads, queries, keys, depth, valueDepth;
  MaskKind mask;
};

// Additive mask values in [-1, 1), with every seventh entry −∞.
Array additiveMask(const Shape &shape) {
  std::vector<float> values = kerneltest::randomValues(nd::elementCount(shape), 9);
  // Entry 0 is masked, then 7, 14 and so on. The masked cases have at least 9 keys, so a row loses
  // only some of them and no query ends up without a key.
  for (std::size_t i = 0; i < values.size(); i += 7) {
    values[i] = -std::numeric_limits<float>::infinity();
  }
  return nd::array(values, shape);
}

// softmax(q·kᵀ·scale + mask)·v in double, one query at a time.
std::vector<double> reference(const AttentionCase &c, const Array &q, const Array &k,
                              const Array &v, const Array *mask, float scale) {
  // q arrives as a strided view; the indices below need it laid out as [batch, heads, queries,
  // depth].
  const std::vector<float> qv = q.contiguous().toVector<float>(), kv = k.toVector<float>(),
                           vv = v.toVector<float>();
  const std::vector<float> mv = mask ? mask->toVector<float>() : std::vector<float>{};
  std::vector<double> out;
  const std::int64_t group = c.heads / c.kvHeads;
  for (std::int64_t b = 0; b < c.batch; ++b) {
    for (std::int64_t h = 0; h < c.heads; ++h) {
      // Neighbouring query heads share a key/value head: with 4 heads over 2, group is 2, so heads
      // 0 and 1 use 0, and heads 2 and 3 use 1.
      const std::int64_t kvh = h / group;
      for (std::int64_t i = 0; i < c.queries; ++i) {
        std::vector<double> scores(static_cast<std::size_t>(c.keys));
        double best = -INFINITY;
        for (std::int64_t j = 0; j < c.keys; ++j) {
          double dot = 0;
          for (std::int64_t d = 0; d < c.depth; ++d) {
            dot += double(qv[((b * c.heads + h) * c.queries + i) * c.depth + d]) *
                   kv[((b * c.kvHeads + kvh) * c.keys + j) * c.depth + d];
          }
          double s = dot * scale;
          // The causal rule lines up the last query with the last key, as when earlier keys come
          // from a cache. With 3 queries over 600 keys, query 0 sees keys 0 to 597 and query 2
          // sees all 600.
          if (c.mask == MaskKind::causal && j > i + c.keys - c.queries) {
            s = -INFINITY;
          } else if (c.mask == MaskKind::queriesByKeys) {
            s += mv[i * c.keys + j];
          } else if (c.mask == MaskKind::perBatch) {
            // No head index here: all heads of a batch entry read the same matrix.
            s += mv[(b * c.queries + i) * c.keys + j];
          }
          scores[j] = s;
          best = std::max(best, s);
        }
        double total = 0;
        for (double &s : scores) {
          // Subtracting the largest score makes the largest term exactly 1, so the exponentials
          // cannot overflow. The common factor cancels in the division by total below.
          s = std::exp(s - best);
          total += s;
        }
        for (std::int64_t e = 0; e < c.valueDepth; ++e) {
          double sum = 0;
          for (std::int64_t j = 0; j < c.keys; ++j) {
            sum += scores[j] * vv[((b * c.kvHeads + kvh) * c.keys + j) * c.valueDepth + e];
          }
          out.push_back(sum / total);
        }
      }
    }
  }
  return out;
}

TEST(Attention, MatchesTheReference) {
  // The sizes are picked to reach different paths of the kernel, as the notes beside them say; a
  // change to its block sizes or thresholds may call for new sizes here.
  const AttentionCase cases[] = {
      {1, 1, 1, 1, 1, 4, 4, MaskKind::none},
      {1, 4, 2, 1, 300, 20, 9, MaskKind::none}, // one new position, grouped heads
      {2, 2, 2, 5, 5, 7, 3, MaskKind::causal},
      {1, 2, 1, 40, 40, 16, 16, MaskKind::causal},       // many rows per task: sgemm
      {1, 2, 2, 3, 600, 8, 8, MaskKind::causal},         // fewer queries than keys
      {1, 3, 3, 70, 530, 5, 6, MaskKind::queriesByKeys}, // several query blocks
      {2, 4, 2, 6, 9, 4, 4, MaskKind::perBatch},
  };
  for (const AttentionCase &c : cases) {
    SCOPED_TRACE("L " + std::to_string(c.queries) + " S " + std::to_string(c.keys) + " heads " +
                 std::to_string(c.heads) + "/" + std::to_string(c.kvHeads));
    // q as the model makes it: [B, L, nH, D] seen as [B, nH, L, D].
    const Array stored = kerneltest::randomArray({c.batch, c.queries, c.heads, c.depth}, 1);
    // Heads and queries are swapped by strides alone, so the kernel has to read a q that is not
    // contiguous. With 2 heads, 5 queries and depth 7 the strides are 70, 7, 14, 1.
    const Array q(stored.storage(), {c.batch, c.heads, c.queries, c.depth},
                  {c.queries * c.heads * c.depth, c.depth, c.heads * c.depth, 1}, 0,
                  DType::float32);
    const Array k = kerneltest::randomArray({c.batch, c.kvHeads, c.keys, c.depth}, 2);
    const Array v = kerneltest::randomArray({c.batch, c.kvHeads, c.keys, c.valueDepth}, 3);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.depth));
    Array out;
    // Stays empty unless a case fills it; its size then tells the reference whether there is a
    // mask.
    Array mask;
    switch (c.mask) {
    case MaskKind::none:
      out = nd::scaledDotProductAttention(q, k, v, scale);
      break;
    case MaskKind::causal:
      out = nd::scaledDotProductAttention(q, k, v, scale, nd::AttentionMask::causal);
      break;
    case MaskKind::queriesByKeys:
      mask = additiveMask({c.queries, c.keys});
      out = nd::scaledDotProductAttention(q, k, v, scale, mask);
      break;
    case MaskKind::perBatch:
      // The extent of 1 on the head axis is broadcast over the heads.
      mask = additiveMask({c.batch, 1, c.queries, c.keys});
      out = nd::scaledDotProductAttention(q, k, v, scale, mask);
      break;
    }
    ASSERT_EQ(out.shape(), (Shape{c.batch, c.heads, c.queries, c.valueDepth}));
    kerneltest::expectNear(out, reference(c, q, k, v, mask.size() > 0 ? &mask : nullptr, scale),
                           1e-5);
  }
}

TEST(Attention, EightThousandKeysNeverHoldTheScoreMatrix) {
  const std::int64_t n = 8192, depth = 8;
  const Array q = kerneltest::randomArray({1, 1, n, depth}, 4);
  const Array k = kerneltest::randomArray({1, 1, n, depth}, 5);
  const Array v = kerneltest::randomArray({1, 1, n, depth}, 6);
  const std::size_t before = nd::activeMemory();
  // The inputs already exist at this point, so the peak measured from here, less the memory active
  // before, is what the call itself needs, its 256 KiB result included.
  nd::resetPeakMemory();
  const Array out = nd::scaledDotProductAttention(q, k, v, 0.35f, nd::AttentionMask::causal);
  // The full score matrix would be 256 MiB.
  EXPECT_LT(nd::peakMemory() - before, std::size_t{16} << 20);

  // The first query sees only the first key; the last sees all of them.
  const std::vector<float> o = out.toVector<float>(), vv = v.toVector<float>();
  // The last causal query sees every key, so it can be checked as a case of a single query without
  // a mask; running the reference on all 8192 queries would be far slower.
  const AttentionCase last{1, 1, 1, 1, n, depth, depth, MaskKind::none};
  // Views the last row of q in place: the offset is 8191 · 8 = 65528 elements. The axes of extent
  // 1 are never stepped along, so their strides can be 0.
  const Array lastQuery(q.storage(), {1, 1, 1, depth}, {0, 0, 0, 1}, (n - 1) * depth,
                        DType::float32);
  const std::vector<double> expected = reference(last, lastQuery, k, v, nullptr, 0.35f);
  for (std::int64_t e = 0; e < depth; ++e) {
    // With one visible key the softmax weight is exactly 1, so the value must come through
    // unchanged.
    EXPECT_EQ(o[static_cast<std::size_t>(e)], vv[static_cast<std::size_t>(e)]);
    EXPECT_NEAR(o[static_cast<std::size_t>((n - 1) * depth + e)], expected[e], 1e-5);
  }
}

TEST(Attention, KeepsOpenBlasToOneThread) {
  // Sixteen query rows take OpenBLAS inside the pool's tasks. Each test runs in a process of its
  // own, so this attention is OpenBLAS's first use here: left to its default of a thread per
  // core, it would start threads of its own in every task.
  const Array q = kerneltest::randomArray({1, 2, 8, 16}, 10);
  // One key/value head serves both query heads, so their 2 · 8 rows come together as the sixteen
  // that the test needs.
  const Array k = kerneltest::randomArray({1, 1, 40, 16}, 11);
  const Array v = kerneltest::randomArray({1, 1, 40, 16}, 12);
  nd::scaledDotProductAttention(q, k, v, 0.25f);
  // Read after the attention call, because it is that call which has to have set the limit.
  EXPECT_EQ(openblas_get_num_threads(), 1);
}

TEST(Attention, QueriesThatSeeNoKeyGetNaN) {
  // Four queries over two keys, causal: the first two come before every key.
  const Array q = kerneltest::randomArray({1, 1, 4, 3}, 7);
  const Array k = kerneltest::randomArray({1, 1, 2, 3}, 8);
  const Array v = nd::array<float>({1, 2, 3, 4}, {1, 1, 2, 2});
  // The output has 4 rows of 2 values. Rows 0 and 1 have no key, so their softmax has nothing to
  // normalise and gives NaN. Row 2 sees only key 0 and returns its value, 1 and 2, at out[4] and
  // out[5].
  const std::vector<float> out =
      nd::scaledDotProductAttention(q, k, v, 1.0f, nd::AttentionMask::causal).toVector<float>();
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[3]));
  EXPECT_EQ(out[4], 1.0f);
  EXPECT_EQ(out[5], 2.0f);
}

TEST(Attention, RefusesShapesThatDoNotFit) {
  // Three heads of depth 4 with two queries. The calls below break one rule each: 2 key/value
  // heads do not divide 3, key depth 5 differs from 4, 2 keys come with 3 values, and a mask of 3
  // rows does not fit 2 queries.
  const Array q = nd::zeros({1, 3, 2, 4});
  EXPECT_THROW(
      nd::scaledDotProductAttention(q, nd::zeros({1, 2, 2, 4}), nd::zeros({1, 2, 2, 4}), 1.0f),
      nd::ArrayError);
  EXPECT_THROW(
      nd::scaledDotProductAttention(q, nd::zeros({1, 1, 2, 5}), nd::zeros({1, 1, 2, 4}), 1.0f),
      nd::ArrayError);
  EXPECT_THROW(
      nd::scaledDotProductAttention(q, nd::zeros({1, 1, 2, 4}), nd::zeros({1, 1, 3, 4}), 1.0f),
      nd::ArrayError);
  EXPECT_THROW(nd::scaledDotProductAttention(q, nd::zeros({1, 1, 2, 4}), nd::zeros({1, 1, 2, 4}),
                                             1.0f, nd::zeros({3, 2})),
               nd::ArrayError);
}

// offset is the number of positions already cached and positions the number added by this step;
// offset + positions must not exceed capacity, the length of the cache.
struct StepCase {
  std::int64_t batch, heads, kvHeads, positions, offset, capacity, depth, valueDepth;
  DType projections; // and the norms' weights
};

// The decoding step as separate operations: norms and rotations of the heads, the new keys and
// values written into copies of the caches, attention over the cached positions.
struct SeparateStep {
  // The caches have their full capacity, not just the part in use, so they can be compared whole
  // with those written in place.
  Array keyCache, valueCache, out;
};

SeparateStep separately(const StepCase &c, const nd::AttentionStep &step, const Array &keyCache,
                        const Array &valueCache) {
  // Splits [batch, positions, count · depth] into heads and moves them in front: [batch, count,
  // positions, depth].
  const auto heads = [&](const Array &projection, std::int64_t count, std::int64_t depth) {
    return nd::transpose(nd::reshape(projection, {c.batch, c.positions, count, depth}),
                         {0, 2, 1, 3});
  };
  // The new axis of extent 1 lets one table of angles broadcast over all heads.
  const Array cos = nd::expandDims(step.cos, 1);
  const Array sin = nd::expandDims(step.sin, 1);
  const Array q = nd::rope(
      nd::transpose(nd::rmsNorm(nd::reshape(step.queries, {c.batch, c.positions, c.heads, c.depth}),
                                step.queryNorm, step.eps),
                    {0, 2, 1, 3}),
      cos, sin);
  // Keys are normalised and rotated before they are cached, so the rotation is applied once, with
  // the angles of their own position, and older entries are used as they stand. Values get neither
  // step.
  const Array k = nd::rope(
      nd::transpose(nd::rmsNorm(nd::reshape(step.keys, {c.batch, c.positions, c.kvHeads, c.depth}),
                                step.keyNorm, step.eps),
                    {0, 2, 1, 3}),
      cos, sin);
  // The caches are float32, so bfloat16 projections are widened before they are joined to them.
  const Array v = nd::astype(heads(step.values, c.kvHeads, c.valueDepth), DType::float32);
  // Replaces positions offset to end and keeps the rest. With offset 5, 3 positions and capacity
  // 12, it joins entries 0–4, the 3 new ones and entries 8–11.
  const auto written = [&](const Array &cache, const Array &part) {
    const std::int64_t end = c.offset + c.positions;
    return nd::concatenate(
        {nd::slice(cache, 2, 0, c.offset), part, nd::slice(cache, 2, end, c.capacity)}, 2);
  };
  // The new entries go in before the attention runs, because a new position also attends to
  // itself.
  SeparateStep result{written(keyCache, k), written(valueCache, v), {}};
  const std::int64_t seen = c.offset + c.positions;
  // Only filled positions take part; what the cache holds after them is left over and must not
  // affect the result. Causal masking matters when several positions are added: with offset 5 and
  // 3 positions, the first query sees keys 0 to 5.
  result.out = nd::scaledDotProductAttention(q, nd::slice(result.keyCache, 2, 0, seen),
                                             nd::slice(result.valueCache, 2, 0, seen), step.scale,
                                             nd::AttentionMask::causal);
  return result;
}

TEST(CachedAttention, GivesTheBitsOfTheSeparateOperations) {
  const StepCase cases[] = {
      {1, 16, 8, 1, 0, 4, 8, 8, DType::float32},      // the first position
      {1, 4, 2, 1, 300, 301, 16, 12, DType::float32}, // after 300: two key blocks
      {2, 4, 1, 3, 5, 12, 8, 8, DType::float32},      // three new positions, causal
      {1, 2, 2, 1, 7, 9, 6, 6, DType::bfloat16},      // widened inputs
  };
  for (const StepCase &c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " positions " +
                 std::to_string(c.positions) + " heads " + std::to_string(c.heads) + "/" +
                 std::to_string(c.kvHeads));
    const Array queries =
        kerneltest::randomArray({c.batch, c.positions, c.heads * c.depth}, 11, c.projections);
    const Array keys =
        kerneltest::randomArray({c.batch, c.positions, c.kvHeads * c.depth}, 12, c.projections);
    const Array values = kerneltest::randomArray({c.batch, c.positions, c.kvHeads * c.valueDepth},
                                                 13, c.projections);
    const Array queryNorm = kerneltest::randomArray({c.depth}, 14, c.projections);
    const Array keyNorm = kerneltest::randomArray({c.depth}, 15, c.projections);
    const Array cos = kerneltest::randomArray({c.batch, c.positions, c.depth}, 16);
    const Array sin = kerneltest::randomArray({c.batch, c.positions, c.depth}, 17);
    // The angle tables are random, not real sines and cosines: both paths only multiply by them,
    // so any values serve for comparing the two.
    const nd::AttentionStep step{queries, keys, values, queryNorm, keyNorm, 1e-6f, cos, sin, 0.3f};
    const Array keyCache = kerneltest::randomArray({c.batch, c.kvHeads, c.capacity, c.depth}, 18);
    const Array valueCache =
        kerneltest::randomArray({c.batch, c.kvHeads, c.capacity, c.valueDepth}, 19);
    // Has to run before the fused call: contiguous() returns an already contiguous array with its
    // storage shared, so the writes in place below can reach keyCache and valueCache too.
    const SeparateStep expected = separately(c, step, keyCache, valueCache);

    Array keysInPlace = keyCache.contiguous();
    Array valuesInPlace = valueCache.contiguous();
    const Array out = nd::cachedAttention(step, keysInPlace, valuesInPlace, c.offset);
    EXPECT_EQ(out.shape(), expected.out.shape());
    // Compared exactly, without a tolerance: the fused step must round in the same order as the
    // separate operations.
    EXPECT_EQ(out.toVector<float>(), expected.out.toVector<float>());
    // The whole capacity is compared, so a write outside the new positions would show up as well.
    EXPECT_EQ(keysInPlace.toVector<float>(), expected.keyCache.toVector<float>());
    EXPECT_EQ(valuesInPlace.toVector<float>(), expected.valueCache.toVector<float>());
  }
}

TEST(CachedAttention, RefusesStepsThatDoNotFitTheCaches) {
  // Queries of width 8 against a norm of 4 weights mean 2 heads of depth 4; keys of width 4 mean
  // one key/value head. The caches below hold 3 positions.
  const Array queries = nd::zeros({1, 1, 8});
  const Array keys = nd::zeros({1, 1, 4});
  const Array norm = nd::ones({4});
  const Array table = nd::zeros({1, 1, 4});
  const nd::AttentionStep step{queries, keys, keys, norm, norm, 1e-6f, table, table, 1.0f};
  Array keyCache = nd::zeros({1, 1, 3, 4});
  Array valueCache = nd::zeros({1, 1, 3, 4});
  // Offset 2 fills the third and last position and is still valid; offset 3 would need a fourth.
  EXPECT_NO_THROW(nd::cachedAttention(step, keyCache, valueCache, 2));
  EXPECT_THROW(nd::cachedAttention(step, keyCache, valueCache, 3), nd::ArrayError); // full
  // The step writes float32 into the caches in place, so a cache of another type is refused, not
  // converted.
  Array halfCache = nd::astype(keyCache, DType::bfloat16);
  EXPECT_THROW(nd::cachedAttention(step, halfCache, valueCache, 0), nd::ArrayError);
  // Depth 2 per cached head, while the keys bring 4.
  Array narrowCache = nd::zeros({1, 1, 3, 2});
  EXPECT_THROW(nd::cachedAttention(step, narrowCache, narrowCache, 0), nd::ArrayError);
  // 8 weights do not match the key depth of 4, although they equal the full width of the queries.
  const Array wideNorm = nd::ones({8});
  const nd::AttentionStep badNorm{queries, keys, keys, wideNorm, norm, 1e-6f, table, table, 1.0f};
  EXPECT_THROW(nd::cachedAttention(badNorm, keyCache, valueCache, 0), nd::ArrayError);
  // Angles for two positions while the step adds only one.
  const Array longTable = nd::zeros({1, 2, 4});
  const nd::AttentionStep badTable{queries, keys, keys, norm, norm, 1e-6f, longTable, table, 1.0f};
  EXPECT_THROW(nd::cachedAttention(badTable, keyCache, valueCache, 0), nd::ArrayError);
}

} // namespace
