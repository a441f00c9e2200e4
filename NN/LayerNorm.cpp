/*
 * Registers weight and bias as placeholders of dims entries, which a load replaces, and normalises
 * with whatever they hold at the call.
 */
#include "NN/LayerNorm.h"

#include "Array/Fast.h"

namespace nn {

LayerNorm::LayerNorm(std::int64_t dims, float eps)
    : eps_(eps) {
  checkPositive("LayerNorm", "dims", dims);
  weight_ = placeholder({dims});
  parameter("weight", weight_);
  bias_ = placeholder({dims});
  parameter("bias", bias_);
}

nd::Array LayerNorm::forward(const nd::Array &x) const {
  return nd::layerNorm(x, weight_, bias_, eps_);
}

} // namespace nn
