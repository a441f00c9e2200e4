#pragma once

// The matrix product behind matmul, linear and the convolutions. Internal to the library.

#include "Array/DType.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace nd::detail {

// A depth × n matrix of float32, bfloat16 or float16 elements at element strides. One of the
// strides must be 1: strideK == 1 is a weight [n, depth] read transposed (x·Wᵀ).
struct GemmOperand {
  const void *data = nullptr;
  DType dtype = DType::float32;
  std::int64_t strideK = 0;
  std::int64_t strideN = 0;
};

// The operand for a depth × n matrix at `data` with these element strides, or none when the
// layout is one sgemm cannot read (no unit stride, overlapping or reversed rows): the caller then
// passes a contiguous copy.
std::optional<GemmOperand> gemmOperand(const void *data, DType dtype, std::int64_t strideK,
                                       std::int64_t strideN, std::int64_t depth, std::int64_t n);

// A [m, depth] float32 with rows lda apart (lda >= depth), times b.
struct GemmTerm {
  const float *a = nullptr;
  std::int64_t lda = 0;
  std::int64_t depth = 0;
  GemmOperand b;
};

// c[m, n] (rows ldc apart) = Σ over terms of a·b, added to c's contents when `accumulate`, else
// to `start` [n] (a bias) when one is given.
// Small m uses the dispatched row kernels, which read each weight once. Larger m goes, on the
// avx512 kernel path and for n of at least one panel, to the AVX-512 panel kernel with b packed
// (and widened) once per call; otherwise to OpenBLAS sgemm on fixed output tiles, 16-bit operands
// widened one tile at a time. Work is split into fixed blocks, so results do not depend on the
// thread count.
void gemm(std::int64_t m, std::int64_t n, const std::vector<GemmTerm> &terms, float *c,
          std::int64_t ldc, bool accumulate, const float *start = nullptr);

// One of several products whose terms share the rows of a: c[m, n] (rows ldc apart) = Σ terms.
struct GemmOutput {
  std::int64_t n = 0;
  std::vector<GemmTerm> terms;
  float *c = nullptr;
  std::int64_t ldc = 0;
};

// Each output as gemm computes it (bit for bit), the outputs that take the row kernels in one
// pass over the pool: a decoding step's projections of one input are too short to pay for a
// pass each.
void gemmEach(std::int64_t m, const std::vector<GemmOutput> &outputs);

// Sets OpenBLAS to one thread, once: it is called from our pool's tasks, and left to its default
// it would start threads of its own inside each of them. Every caller of OpenBLAS calls this
// first.
void useSingleThreadedBlas();

} // namespace nd::detail
