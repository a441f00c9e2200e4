#include "NN/Linear.h"

#include "Array/Linalg.h"

namespace nn {

Linear::Linear(std::int64_t inputDims, std::int64_t outputDims, bool bias)
    : QuantizableLayer(checkPositive("Linear", "outputDims", outputDims),
                       checkPositive("Linear", "inputDims", inputDims)) {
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

} // namespace nn
