#pragma once

// Fused transformer operations: normalisations, rotary position embeddings and attention. Each
// reads its inputs once and writes one float32 result; inputs may be float32, bfloat16 or
// float16 and any layout.

#include "Array/Array.h"

#include <cstdint>

namespace nd {

// x / sqrt(mean(x²) + eps) · weight over the last axis; weight [D]. Sums in float32.
Array rmsNorm(const Array &x, const Array &weight, float eps);

// (x − mean) / sqrt(variance + eps) over the last axis (population variance), then · weight +
// bias when given; weight and bias [D].
Array layerNorm(const Array &x, float eps);
Array layerNorm(const Array &x, const Array &weight, const Array &bias, float eps);

// Rotary embedding from tables: x·cos + rotateHalf(x)·sin, where rotateHalf(x) is
// [−x[..., D/2:], x[..., :D/2]] (pairs j and j + D/2). cos and sin broadcast to x's shape; the
// last axis D is even.
Array rope(const Array &x, const Array &cos, const Array &sin);

// Rotary embedding at positions: the first `dims` entries of x's last axis are rotated in split
// halves (pairs j and j + dims/2) by the angle p·base^(−2j/dims), where p = (offset + i)·scale for
// the i-th entry along axis −2; the rest pass unchanged. The frequencies are formed in float32 as
// 1 / base^(2j/dims).
Array rope(const Array &x, std::int64_t dims, float base, float scale, std::int64_t offset);

// Masking of scaledDotProductAttention beyond an additive mask.
enum class AttentionMask { none, causal };

// softmax(q·kᵀ·scale + mask)·v per head: q [B, nH, L, D], k [B, nKV, S, D], v [B, nKV, S, Dv],
// nH a multiple of nKV; query head h reads key/value head h / (nH / nKV), without copying keys
// or values. The result is [B, nH, L, Dv]. The additive mask broadcasts to [B, nH, L, S]. Causal
// masking lets query i see keys j <= i + S − L (the queries are the last L positions). Computed
// in blocks of keys with a running softmax, so memory stays proportional to L + S, never L × S.
// A query that sees no key at all gets NaN, as its softmax would.
Array scaledDotProductAttention(const Array &q, const Array &k, const Array &v, float scale,
                                AttentionMask mask = AttentionMask::none);
Array scaledDotProductAttention(const Array &q, const Array &k, const Array &v, float scale,
                                const Array &mask);

// What cachedAttention computes with: the projections of T positions, queries [B, T, nH · D],
// keys [B, T, nKV · D] and values [B, T, nKV · Dv]; the heads' norm weights [D]; rotary tables
// that broadcast to [B, T, D].
struct AttentionStep {
  const Array &queries;
  const Array &keys;
  const Array &values;
  const Array &queryNorm;
  const Array &keyNorm;
  float eps;
  const Array &cos;
  const Array &sin;
  float scale;
};

// A decoder's attention over a key/value cache in one pass over the pool, one task per key/value
// head: its query and key heads through rmsNorm and rope, its keys and values written into the
// caches at positions [offset, offset + T), then causal attention over positions
// [0, offset + T) (the queries are the last T). Gives the bits of those operations one after
// another. keyCache [B, nKV, C, D] and valueCache [B, nKV, C, Dv] are float32 and contiguous
// with C >= offset + T; the result is [B, nH, T, Dv].
Array cachedAttention(const AttentionStep &step, Array &keyCache, Array &valueCache,
                      std::int64_t offset);

} // namespace nd
