#pragma once

#include "NN/QuantizableLayer.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace nn {

// A linear map of the last axis: x · weightᵀ + bias, with `weight` [outputDims, inputDims] and,
// when the layer has one, `bias` [outputDims]. Weights stay in their stored dtype; quantised
// (nn::quantize), the layer multiplies with the packed weight directly.
class Linear : public QuantizableLayer {
public:
  Linear(std::int64_t inputDims, std::int64_t outputDims, bool bias = true);

  // x [..., inputDims] to float32 [..., outputDims].
  nd::Array forward(const nd::Array &x) const;

  const std::optional<nd::Array> &bias() const { return bias_; }

  // The forwards of several layers on the same x, in order. Layers without bias, quantised with
  // the same settings or all unquantised, are multiplied in one pass (nd::quantizedMatmuls,
  // nd::linears); the results equal each layer's forward.
  static std::vector<nd::Array> forwardEach(const std::vector<const Linear *> &layers,
                                            const nd::Array &x);
  // silu(gate(x)) · up(x), a gated feed-forward activation. Layers without bias quantised with
  // the same settings take one pass that computes both and the activation
  // (nd::quantizedGatedMatmul); the result equals nd::siluMultiply of the two forwards.
  static nd::Array forwardGated(const Linear &gate, const Linear &up, const nd::Array &x);

private:
  std::optional<nd::Array> bias_;
};

} // namespace nn
