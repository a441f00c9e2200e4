#pragma once

// Matrix products. Inputs may be float32, bfloat16 or float16; results are float32. 16-bit
// weights are widened as they are read, never copied whole to float32.

#include "Array/Array.h"

#include <vector>

namespace nd {

// The matrix product of the last two axes, a [..., M, K] × b [..., K, N] → [..., M, N], with the
// leading (batch) axes broadcast. A one-dimensional a is a row [1, K] and a one-dimensional b a
// column [K, 1]; that axis is dropped from the result again, as in numpy.
Array matmul(const Array &a, const Array &b);

// A linear layer: x [..., in] · weightᵀ with weight [out, in], plus bias [out] → [..., out].
Array linear(const Array &x, const Array &weight);
Array linear(const Array &x, const Array &weight, const Array &bias);
// linear(x, w) for each of `weights`, in one pass over the pool for a few rows of x; the
// results equal separate calls bit for bit.
std::vector<Array> linears(const Array &x, const std::vector<Array> &weights);

} // namespace nd
