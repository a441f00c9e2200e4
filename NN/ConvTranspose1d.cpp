/*
 * Builds the weight and optional bias from checked sizes, then passes them with the stride to
 * nd::convTranspose1d.
 */
#include "NN/ConvTranspose1d.h"

#include "Array/Conv.h"
#include "Array/Ops.h"

namespace nn {

ConvTranspose1d::ConvTranspose1d(std::int64_t inChannels, std::int64_t outChannels,
                                 std::int64_t kernelSize, std::int64_t stride, bool bias)
    : stride_(checkPositive("ConvTranspose1d", "stride", stride)) {
  // checkPositive returns the value it checked, and braces evaluate left to right, so a bad
  // outChannels is reported before a bad kernelSize.
  weight_ = placeholder({checkPositive("ConvTranspose1d", "outChannels", outChannels),
                         checkPositive("ConvTranspose1d", "kernelSize", kernelSize),
                         checkPositive("ConvTranspose1d", "inChannels", inChannels)});
  parameter("weight", weight_);
  if (bias) {
    bias_ = placeholder({outChannels});
    parameter("bias", *bias_);
  }
}

nd::Array ConvTranspose1d::forward(const nd::Array &x) const {
  return nd::convTranspose1d(x, weight_, stride_, bias_);
}

} // namespace nn
