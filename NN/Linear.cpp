/*
 * Multiplies by one weight matrix, or by several on a shared input, choosing the kernel from each
 * layer's quantisation and bias at the call. The combined entry points first look for a pass that
 * serves all their layers at once. Failing that, they fall back towards plain forward calls.
 */
#include "NN/Linear.h"

#include "Array/Activations.h"
#include "Array/Linalg.h"

#include <algorithm>

namespace nn {

Linear::Linear(std::int64_t inputDims, std::int64_t outputDims, bool bias)
    : QuantizableLayer(checkPositive("Linear", "outputDims", outputDims),
                       checkPositive("Linear", "inputDims", inputDims)) {
  // The optional is filled before it is registered, because the registry keeps the address of the
  // array inside it.
  if (bias) {
    bias_ = placeholder({outputDims});
    parameter("bias", *bias_);
  }
}

nd::Array Linear::forward(const nd::Array &x) const {
  if (quantization()) {
    return nd::quantizedMatmul(x, packed(), *quantization(), bias_);
  }
  return bias_ ? nd::linear(x, weight_, *bias_) : nd::linear(x, weight_);
}

std::vector<nd::Array> Linear::forwardEach(const std::vector<const Linear *> &layers,
                                           const nd::Array &x) {
  // Two unquantised layers have equal, empty settings, so the equality test alone would admit
  // them; the first test keeps them out.
  const auto joinable = [&layers](const Linear *layer) {
    return layer->quantization() && layer->quantization() == layers.front()->quantization() &&
           !layer->bias_;
  };
  if (!layers.empty() && std::all_of(layers.begin(), layers.end(), joinable)) {
    std::vector<const nd::QuantizedMatrix *> packed;
    packed.reserve(layers.size());
    for (const Linear *layer : layers) {
      packed.push_back(&layer->packed());
    }
    return nd::quantizedMatmuls(x, packed, *layers.front()->quantization());
  }
  const auto plain = [](const Linear *layer) { return !layer->quantization() && !layer->bias_; };
  if (!layers.empty() && std::all_of(layers.begin(), layers.end(), plain)) {
    std::vector<nd::Array> weights;
    weights.reserve(layers.size());
    for (const Linear *layer : layers) {
      weights.push_back(layer->weight_);
    }
    return nd::linears(x, weights);
  }
  // One layer that differs sends the whole list here, for example a biased layer among plain ones.
  std::vector<nd::Array> outputs;
  outputs.reserve(layers.size());
  for (const Linear *layer : layers) {
    outputs.push_back(layer->forward(x));
  }
  return outputs;
}

nd::Array Linear::forwardGated(const Linear &gate, const Linear &up, const nd::Array &x) {
  if (gate.quantization() && gate.quantization() == up.quantization() && !gate.bias_ && !up.bias_) {
    return nd::quantizedGatedMatmul(x, gate.packed(), up.packed(), *gate.quantization());
  }
  const std::vector<nd::Array> both = forwardEach({&gate, &up}, x);
  // forwardEach keeps the order of its list, so both[0] is the gate.
  return nd::siluMultiply(both[0], both[1]);
}

} // namespace nn
