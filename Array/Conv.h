#pragma once

// One-dimensional convolutions on channels-last input. There is no implicit padding: callers pad
// the time axis themselves (causal, reflection, edge). Inputs may be float32, bfloat16 or
// float16; results are float32.

#include "Array/Array.h"

#include <cstdint>
#include <optional>

namespace nd {

// x [B, T, Cin] with weight [Cout, K, Cin / groups] → [B, T', Cout], where output step t reads
// input steps t·stride + k·dilation for k < K and T' = (T − dilation·(K − 1) − 1) / stride + 1, or
// 0 when T is shorter than the kernel's span. Group g maps input channels [g·Cin/groups, ...) to
// output channels [g·Cout/groups, ...); groups = Cin = Cout is the depthwise case. A bias [Cout]
// is the sums' starting value.
Array conv1d(const Array &x, const Array &weight, std::int64_t stride = 1,
             std::int64_t dilation = 1, std::int64_t groups = 1,
             const std::optional<Array> &bias = std::nullopt);

// conv1d at stride 1 of x [B, T, Cin] preceded along time by history [B, dilation·(K − 1), Cin],
// without joining them: [B, T, Cout], output step t reading the K steps that end at x's step t.
Array causalConv1d(const Array &history, const Array &x, const Array &weight,
                   std::int64_t dilation = 1, std::int64_t groups = 1,
                   const std::optional<Array> &bias = std::nullopt);

// The transposed convolution: x [B, T, Cin] with weight [Cout, K, Cin] → [B, (T − 1)·stride + K,
// Cout], input step t adding weight[:, k, :]·x[t] to output step t·stride + k, onto a bias [Cout]
// when one is given. An empty input gives an empty output.
Array convTranspose1d(const Array &x, const Array &weight, std::int64_t stride = 1,
                      const std::optional<Array> &bias = std::nullopt);

// The causal form of convTranspose1d for K ≥ stride: x [B, T, Cin] preceded along time by history
// [B, ⌈(K − stride) / stride⌉, Cin] → [B, T·stride, Cout], the output steps of x's own steps in
// the transposed convolution of the joined steps, each sum taken as convTranspose1d takes it.
Array causalConvTranspose1d(const Array &history, const Array &x, const Array &weight,
                            std::int64_t stride, const std::optional<Array> &bias = std::nullopt);

} // namespace nd
