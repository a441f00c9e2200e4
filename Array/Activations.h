#pragma once

// Activation functions, each one pass over its input. Any dtype is read; results are float32.

#include "Array/Array.h"

namespace nd {

// x · sigmoid(x), with sigmoid(x) = 1 / (1 + e^−x).
Array silu(const Array &x);
// silu(gate) · up, as multiply(silu(gate), up) gives it bit for bit, in one pass when the shapes
// are equal (a gated feed-forward layer's activation).
Array siluMultiply(const Array &gate, const Array &up);
// max(x, 0); NaN stays NaN.
Array relu(const Array &x);
// x for x > 0, else alpha · (e^x − 1).
Array elu(const Array &x, float alpha = 1.0f);
// The exact GELU: x · (1 + erf(x / √2)) / 2.
Array gelu(const Array &x);
// The tanh approximation: (0.5·x) · (1 + tanh(0.7978845608 · (x + 0.044715·x³))).
Array geluApprox(const Array &x);
// SnakeBeta: x + 1 / (e^beta + eps) · sin(x · e^alpha)², with alpha and beta [C] holding
// logarithms for the channels along `axis` of x.
Array snakeBeta(const Array &x, const Array &alpha, const Array &beta, int axis = 1,
                float eps = 1e-9f);
// e^(x − max) / Σ e^(x − max) along `axis`. A slice that is all −∞ gives NaN.
Array softmax(const Array &x, int axis = -1);

} // namespace nd
