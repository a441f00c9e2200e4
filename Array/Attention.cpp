#include "Array/Fast.h"

#include "Array/Detail/Broadcast.h"
#include "Array/Detail/FastMath.h"
#include "Array/Detail/Gemm.h"
#include "Array/Detail/ReadAhead.h"
#include "Array/Detail/RowOps.h"
#include "Array/Kernels/Kernels.h"
#include "Array/Ops.h"
#include "Array/ThreadPool.h"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nd {
namespace {

// Query rows per task (all heads of one key/value group together) and keys per block. The
// blocks bound the memory: a task holds rows × keyBlock scores, never L × S.
constexpr std::int64_t taskRows = 64;
constexpr std::int64_t keyBlock = 256;
// Up to this many rows use the row kernels, more use sgemm.
constexpr std::int64_t kernelRows = 8;
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// An operand as float32 with unit stride along its last axis and rows (axis 2) at least a row
// apart, as sgemm reads them.
Array rowsReady(const Array &a) {
  Array f = astype(a, DType::float32);
  const bool unitLast = f.strides()[3] == 1 || f.shape(3) <= 1;
  const bool rowsApart = f.strides()[2] >= f.shape(3);
  return unitLast && rowsApart ? f : f.contiguous();
}

struct Problem {
  std::int64_t batch, heads, kvHeads, queries, keys, depth, valueDepth;
  float scale;
  bool causal;
  const float *q, *k, *v, *mask;
  Strides qStrides, kStrides, vStrides, maskStrides;
};

// Everything one task needs besides the problem: its rows and running softmax state.
class Task {
public:
  Task(const Problem &p, float *qRows, float *scores, float *acc, float *rowMax, float *rowSum)
      : p_(p)
      , qRows_(qRows)
      , scores_(scores)
      , acc_(acc)
      , rowMax_(rowMax)
      , rowSum_(rowSum) {}

  // Query positions [first, first + count) of every head of key/value head `kvHead` in batch b.
  void run(std::int64_t b, std::int64_t kvHead, std::int64_t first, std::int64_t count,
           float *out) {
    const std::int64_t group = p_.heads / p_.kvHeads;
    rows_ = group * count;
    b_ = b;
    firstHead_ = kvHead * group;
    first_ = first;
    count_ = count;
    for (std::int64_t r = 0; r < rows_; ++r) {
      const float *src = p_.q + b * p_.qStrides[0] + (firstHead_ + r / count) * p_.qStrides[1] +
                         (first + r % count) * p_.qStrides[2];
      std::copy_n(src, p_.depth, qRows_ + r * p_.depth);
    }
    std::fill_n(acc_, rows_ * p_.valueDepth, 0.0f);
    std::fill_n(rowMax_, rows_, negativeInfinity);
    std::fill_n(rowSum_, rows_, 0.0f);
    const float *keys = p_.k + b * p_.kStrides[0] + kvHead * p_.kStrides[1];
    const float *values = p_.v + b * p_.vStrides[0] + kvHead * p_.vStrides[1];
    // The last key any of these queries may see.
    const std::int64_t lastVisible =
        p_.causal ? first + count - 1 + p_.keys - p_.queries : p_.keys - 1;
    for (std::int64_t j0 = 0; j0 <= lastVisible && j0 < p_.keys; j0 += keyBlock) {
      const std::int64_t width = std::min(keyBlock, p_.keys - j0);
      scoreBlock(keys + j0 * p_.kStrides[2], width);
      softmaxBlock(j0, width);
      addValues(values + j0 * p_.vStrides[2], width);
    }
    for (std::int64_t r = 0; r < rows_; ++r) {
      float *dst = out + b * p_.heads * p_.queries * p_.valueDepth +
                   ((firstHead_ + r / count) * p_.queries + first + r % count) * p_.valueDepth;
      for (std::int64_t i = 0; i < p_.valueDepth; ++i) {
        dst[i] = acc_[r * p_.valueDepth + i] / rowSum_[r];
      }
    }
  }

private:
  // scores[r, j] = q_r · k_j.
  void scoreBlock(const float *keys, std::int64_t width) {
    if (rows_ <= kernelRows) {
      const kernels::KernelTable &table = kernels::kernels();
      for (std::int64_t r = 0; r < rows_; r += 4) {
        table.dotRowsF32(qRows_ + r * p_.depth, p_.depth,
                         static_cast<int>(std::min<std::int64_t>(4, rows_ - r)), keys,
                         p_.kStrides[2], width, p_.depth, scores_ + r * keyBlock, keyBlock, false);
      }
      return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows_),
                static_cast<int>(width), static_cast<int>(p_.depth), 1.0f, qRows_,
                static_cast<int>(std::max<std::int64_t>(p_.depth, 1)), keys,
                static_cast<int>(std::max<std::int64_t>(p_.kStrides[2], 1)), 0.0f, scores_,
                static_cast<int>(keyBlock));
  }

  // Scales and masks the block's scores, turns them into weights against the running maximum
  // and rescales what the earlier blocks accumulated.
  void softmaxBlock(std::int64_t j0, std::int64_t width) {
    for (std::int64_t r = 0; r < rows_; ++r) {
      const std::int64_t head = firstHead_ + r / count_;
      const std::int64_t query = first_ + r % count_;
      float *s = scores_ + r * keyBlock;
      const float *mask = p_.mask == nullptr
                              ? nullptr
                              : p_.mask + b_ * p_.maskStrides[0] + head * p_.maskStrides[1] +
                                    query * p_.maskStrides[2] + j0 * p_.maskStrides[3];
      // Keys after this one are hidden from the query under causal masking.
      const std::int64_t visible =
          p_.causal ? std::clamp<std::int64_t>(query + p_.keys - p_.queries - j0 + 1, 0, width)
                    : width;
      float blockMax = negativeInfinity;
      for (std::int64_t j = 0; j < width; ++j) {
        float value = s[j] * p_.scale;
        if (mask != nullptr) {
          value += mask[j * p_.maskStrides[3]];
        }
        s[j] = j < visible ? value : negativeInfinity;
        blockMax = std::max(blockMax, s[j]);
      }
      const float newMax = std::max(rowMax_[r], blockMax);
      if (newMax == negativeInfinity) {
        // Nothing visible yet: the weights are all zero and the state stays as it is.
        std::fill_n(s, width, 0.0f);
        continue;
      }
      const float correction = std::exp(rowMax_[r] - newMax);
      // Apart from the sum, so that the exponentials vectorise.
      for (std::int64_t j = 0; j < width; ++j) {
        s[j] = detail::expFloat(s[j] - newMax);
      }
      float sum = 0.0f;
      for (std::int64_t j = 0; j < width; ++j) {
        sum += s[j];
      }
      rowSum_[r] = rowSum_[r] * correction + sum;
      rowMax_[r] = newMax;
      float *acc = acc_ + r * p_.valueDepth;
      for (std::int64_t i = 0; i < p_.valueDepth; ++i) {
        acc[i] *= correction;
      }
    }
  }

  // acc[r] += Σ_j weight[r, j] · v_j.
  void addValues(const float *values, std::int64_t width) {
    if (rows_ <= kernelRows) {
      const kernels::KernelTable &table = kernels::kernels();
      for (std::int64_t r = 0; r < rows_; r += 4) {
        table.accumulateRows(scores_ + r * keyBlock, keyBlock,
                             static_cast<int>(std::min<std::int64_t>(4, rows_ - r)), values,
                             p_.vStrides[2], width, p_.valueDepth, acc_ + r * p_.valueDepth,
                             p_.valueDepth);
      }
      return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows_),
                static_cast<int>(p_.valueDepth), static_cast<int>(width), 1.0f, scores_,
                static_cast<int>(keyBlock), values,
                static_cast<int>(std::max<std::int64_t>(p_.vStrides[2], 1)), 1.0f, acc_,
                static_cast<int>(std::max<std::int64_t>(p_.valueDepth, 1)));
  }

  const Problem &p_;
  float *qRows_, *scores_, *acc_, *rowMax_, *rowSum_;
  std::int64_t rows_ = 0, b_ = 0, firstHead_ = 0, first_ = 0, count_ = 0;
};

void checkShapes(const Array &q, const Array &k, const Array &v) {
  const bool floating = isFloating(q.dtype()) && isFloating(k.dtype()) && isFloating(v.dtype());
  const bool fit = floating && q.ndim() == 4 && k.ndim() == 4 && v.ndim() == 4 &&
                   k.shape(0) == q.shape(0) && v.shape(0) == q.shape(0) && k.shape(1) > 0 &&
                   v.shape(1) == k.shape(1) && q.shape(1) % k.shape(1) == 0 &&
                   v.shape(2) == k.shape(2) && k.shape(3) == q.shape(3);
  if (!fit) {
    throw ArrayError("scaledDotProductAttention: q " + formatShape(q.shape()) + ", k " +
                     formatShape(k.shape()) + " and v " + formatShape(v.shape()) +
                     " do not fit [B, nH, L, D], [B, nKV, S, D], [B, nKV, S, Dv]");
  }
}

Array attention(const Array &q, const Array &k, const Array &v, float scale, const Array *mask,
                bool causal) {
  checkShapes(q, k, v);
  const Array qf = rowsReady(q);
  const Array kf = rowsReady(k);
  const Array vf = rowsReady(v);
  Problem p{q.shape(0),
            q.shape(1),
            k.shape(1),
            q.shape(2),
            k.shape(2),
            q.shape(3),
            v.shape(3),
            scale,
            causal,
            reinterpret_cast<const float *>(qf.rawData()),
            reinterpret_cast<const float *>(kf.rawData()),
            reinterpret_cast<const float *>(vf.rawData()),
            nullptr,
            qf.strides(),
            kf.strides(),
            vf.strides(),
            {}};
  Array maskf;
  if (mask != nullptr) {
    const Shape scoreShape{p.batch, p.heads, p.queries, p.keys};
    maskf = astype(*mask, DType::float32);
    const auto strides = detail::tryBroadcastStrides(maskf, scoreShape);
    if (!isFloating(mask->dtype()) || !strides) {
      throw ArrayError("scaledDotProductAttention: mask " + formatShape(mask->shape()) +
                       " is not an additive mask that broadcasts to " + formatShape(scoreShape));
    }
    p.mask = reinterpret_cast<const float *>(maskf.rawData());
    p.maskStrides = *strides;
  }
  Array out = Array::allocate({p.batch, p.heads, p.queries, p.valueDepth}, DType::float32);
  if (out.size() == 0) {
    return out;
  }
  const std::int64_t group = p.heads / p.kvHeads;
  const std::int64_t blockQueries = std::max<std::int64_t>(1, taskRows / group);
  const std::int64_t queryBlocks = (p.queries + blockQueries - 1) / blockQueries;
  const std::int64_t rows = group * std::min(blockQueries, p.queries);
  const std::int64_t taskWork = rows * std::max<std::int64_t>(p.keys, 1) * (p.depth + p.valueDepth);
  float *o = out.mutableData<float>();
  detail::useSingleThreadedBlas();
  parallelFor(p.batch * p.kvHeads * queryBlocks,
              std::max<std::int64_t>(1, (1 << 17) / std::max<std::int64_t>(taskWork, 1)),
              [&](std::int64_t begin, std::int64_t end) {
                // Each thread's own space, kept between calls (at most taskRows rows, about
                // 130 KiB): every thread starting a task at once would queue on the library's
                // buffer cache, and a decoding step attends hundreds of times.
                thread_local std::vector<float> space;
                const std::int64_t depth = std::max<std::int64_t>(p.depth, 1);
                const std::int64_t valueDepth = std::max<std::int64_t>(p.valueDepth, 1);
                space.resize(static_cast<std::size_t>(rows * (depth + keyBlock + valueDepth + 2)));
                float *qRows = space.data();
                float *scores = qRows + rows * depth;
                float *acc = scores + rows * keyBlock;
                float *state = acc + rows * valueDepth;
                Task task(p, qRows, scores, acc, state, state + rows);
                for (std::int64_t t = begin; t < end; ++t) {
                  const std::int64_t block = t % queryBlocks;
                  const std::int64_t kvHead = t / queryBlocks % p.kvHeads;
                  const std::int64_t b = t / queryBlocks / p.kvHeads;
                  const std::int64_t first = block * blockQueries;
                  task.run(b, kvHead, first, std::min(blockQueries, p.queries - first), o);
                }
              });
  return out;
}

// Asks for the cached positions a task is about to read, all at once: they come from memory, and
// fetched one by one as the kernels reach them they would arrive a latency apart.
void prefetchRows(const float *rows, std::int64_t count) {
  for (std::int64_t i = 0; i < count; i += 16) {
    _mm_prefetch(reinterpret_cast<const char *>(rows + i), _MM_HINT_T0);
  }
}

// Head widths a cached attention step handles: a row of that many floats on a task's stack.
constexpr std::int64_t maxDepth = 512;

// The shapes of a cached attention step, checked.
struct StepShape {
  std::int64_t batch, positions, heads, kvHeads, depth, valueDepth, capacity;

  StepShape(const AttentionStep &step, const Array &keyCache, const Array &valueCache,
            std::int64_t offset) {
    const auto fail = [&](const std::string &problem) {
      throw ArrayError("cachedAttention: " + problem);
    };
    const auto isCache = [](const Array &cache) {
      return cache.ndim() == 4 && cache.dtype() == DType::float32 && cache.isContiguous();
    };
    if (!isCache(keyCache) || !isCache(valueCache)) {
      fail("the caches must be contiguous float32 [B, nKV, C, D], not " +
           formatShape(keyCache.shape()) + " and " + formatShape(valueCache.shape()));
    }
    batch = keyCache.shape(0);
    kvHeads = keyCache.shape(1);
    capacity = keyCache.shape(2);
    depth = keyCache.shape(3);
    valueDepth = valueCache.shape(3);
    const Array &q = step.queries;
    positions = q.ndim() == 3 ? q.shape(1) : 0;
    heads = depth > 0 && q.ndim() == 3 ? q.shape(2) / depth : 0;
    const auto projection = [&](const Array &a, std::int64_t width) {
      return isFloating(a.dtype()) && a.ndim() == 3 && a.shape(0) == batch &&
             a.shape(1) == positions && a.shape(2) == width;
    };
    if (kvHeads == 0 || depth % 2 != 0 || heads % kvHeads != 0 || heads == 0 ||
        !projection(q, heads * depth) || !projection(step.keys, kvHeads * depth) ||
        !projection(step.values, kvHeads * valueDepth) || valueCache.shape(0) != batch ||
        valueCache.shape(1) != kvHeads || valueCache.shape(2) != capacity) {
      fail("queries " + formatShape(q.shape()) + ", keys " + formatShape(step.keys.shape()) +
           " and values " + formatShape(step.values.shape()) + " do not fit the caches " +
           formatShape(keyCache.shape()) + " and " + formatShape(valueCache.shape()));
    }
    const auto weight = [&](const Array &w) {
      return isFloating(w.dtype()) && w.ndim() == 1 && w.shape(0) == depth;
    };
    if (!weight(step.queryNorm) || !weight(step.keyNorm)) {
      fail("norm weights " + formatShape(step.queryNorm.shape()) + " and " +
           formatShape(step.keyNorm.shape()) + " are not [" + std::to_string(depth) + "]");
    }
    if (depth > maxDepth) {
      fail("heads of " + std::to_string(depth) + " are wider than " + std::to_string(maxDepth));
    }
    if (offset < 0 || offset + positions > capacity) {
      fail("positions [" + std::to_string(offset) + ", " + std::to_string(offset + positions) +
           ") do not fit a cache of " + std::to_string(capacity));
    }
  }
};

// A rotary table's rows over [B, T, D], as the tasks read them.
struct TableRows {
  const float *values;
  std::int64_t batchStep, positionStep, step;

  detail::TableRow row(std::int64_t b, std::int64_t t) const {
    return {values + b * batchStep + t * positionStep, step};
  }
};

// A rotary table as float32, broadcast over [B, T, D].
struct StepTable {
  Array values;
  TableRows rows{};

  StepTable(const Array &table, const StepShape &shape)
      : values(astype(table, DType::float32)) {
    const auto broadcast =
        isFloating(table.dtype())
            ? detail::tryBroadcastStrides(values, {shape.batch, shape.positions, shape.depth})
            : std::nullopt;
    if (!broadcast) {
      throw ArrayError("cachedAttention: rotary table " + formatShape(table.shape()) +
                       " does not broadcast to " +
                       formatShape({shape.batch, shape.positions, shape.depth}));
    }
    rows = {reinterpret_cast<const float *>(values.rawData()), (*broadcast)[0], (*broadcast)[1],
            (*broadcast)[2]};
  }
};

// The rows a cached attention step reads and writes, for its tasks.
struct StepRows {
  const float *queries, *keys, *values, *queryNorm, *keyNorm;
  TableRows cos, sin;
  float *keyCache, *valueCache, *preparedQueries;
  float eps;
  StepShape shape;
  std::int64_t offset;

  // Task t (batch t / nKV, key/value head t % nKV): its keys and values into the caches, its
  // query heads normalised and rotated into the prepared queries.
  void prepare(std::int64_t t) const {
    const StepShape &n = shape;
    const std::int64_t b = t / n.kvHeads;
    const std::int64_t kvHead = t % n.kvHeads;
    const std::int64_t group = n.heads / n.kvHeads;
    prefetchRows(keyCache + t * n.capacity * n.depth, offset * n.depth);
    prefetchRows(valueCache + t * n.capacity * n.valueDepth, offset * n.valueDepth);
    float normed[maxDepth];
    for (std::int64_t i = 0; i < n.positions; ++i) {
      const detail::TableRow c = cos.row(b, i);
      const detail::TableRow s = sin.row(b, i);
      const std::int64_t position = b * n.positions + i;
      const std::int64_t row = t * n.capacity + offset + i; // of the caches
      detail::rmsNormRow(keys + (position * n.kvHeads + kvHead) * n.depth, normed, n.depth, keyNorm,
                         eps);
      detail::rotateRow(normed, keyCache + row * n.depth, n.depth, n.depth, c, s);
      std::copy_n(values + (position * n.kvHeads + kvHead) * n.valueDepth, n.valueDepth,
                  valueCache + row * n.valueDepth);
      for (std::int64_t h = kvHead * group; h < (kvHead + 1) * group; ++h) {
        detail::rmsNormRow(queries + (position * n.heads + h) * n.depth, normed, n.depth, queryNorm,
                           eps);
        detail::rotateRow(normed, preparedQueries + ((b * n.heads + h) * n.positions + i) * n.depth,
                          n.depth, n.depth, c, s);
      }
    }
  }
};

} // namespace

Array cachedAttention(const AttentionStep &step, Array &keyCache, Array &valueCache,
                      std::int64_t offset) {
  const StepShape n(step, keyCache, valueCache, offset);
  const Array q = astype(step.queries, DType::float32).contiguous();
  const Array k = astype(step.keys, DType::float32).contiguous();
  const Array v = astype(step.values, DType::float32).contiguous();
  const Array queryNorm = astype(step.queryNorm, DType::float32).contiguous();
  const Array keyNorm = astype(step.keyNorm, DType::float32).contiguous();
  const StepTable cos(step.cos, n);
  const StepTable sin(step.sin, n);
  // The queries as attention reads them, [B, nH, T, D]; each task fills its own heads.
  Array prepared = Array::allocate({n.batch, n.heads, n.positions, n.depth}, DType::float32);
  Array out = Array::allocate({n.batch, n.heads, n.positions, n.valueDepth}, DType::float32);
  if (out.size() == 0) {
    return out;
  }
  // What the tasks read, flat: the threads would otherwise chase pointers through objects that
  // this thread has just written, a transfer between cores each.
  const StepRows rows{q.data<float>(),
                      k.data<float>(),
                      v.data<float>(),
                      queryNorm.data<float>(),
                      keyNorm.data<float>(),
                      cos.rows,
                      sin.rows,
                      keyCache.mutableData<float>(),
                      valueCache.mutableData<float>(),
                      prepared.mutableData<float>(),
                      step.eps,
                      n,
                      offset};
  const Problem p{n.batch,
                  n.heads,
                  n.kvHeads,
                  n.positions,
                  offset + n.positions,
                  n.depth,
                  n.valueDepth,
                  step.scale,
                  true,
                  rows.preparedQueries,
                  rows.keyCache,
                  rows.valueCache,
                  nullptr,
                  prepared.strides(),
                  keyCache.strides(),
                  valueCache.strides(),
                  {}};
  float *o = out.mutableData<float>();
  // Between the projections and the output product: the threads go on reading that product ahead
  // once their task is done.
  parallelFor(
      n.batch * n.kvHeads, 1,
      [&](std::int64_t begin, std::int64_t end) {
        const StepRows local = rows;
        const Problem problem = p;
        const std::int64_t taskRows =
            local.shape.heads / local.shape.kvHeads * local.shape.positions;
        thread_local std::vector<float> space;
        space.resize(static_cast<std::size_t>(
            taskRows * (local.shape.depth + keyBlock + local.shape.valueDepth + 2)));
        float *scores = space.data() + taskRows * local.shape.depth;
        float *acc = scores + taskRows * keyBlock;
        float *state = acc + taskRows * local.shape.valueDepth;
        Task task(problem, space.data(), scores, acc, state, state + taskRows);
        for (std::int64_t t = begin; t < end; ++t) {
          local.prepare(t);
          task.run(t / local.shape.kvHeads, t % local.shape.kvHeads, 0, local.shape.positions, o);
        }
      },
      detail::ProductSequence::ofThisThread().expected());
  return out;
}

Array scaledDotProductAttention(const Array &q, const Array &k, const Array &v, float scale,
                                AttentionMask mask) {
  return attention(q, k, v, scale, nullptr, mask == AttentionMask::causal);
}

Array scaledDotProductAttention(const Array &q, const Array &k, const Array &v, float scale,
                                const Array &mask) {
  return attention(q, k, v, scale, &mask, false);
}

} // namespace nd
