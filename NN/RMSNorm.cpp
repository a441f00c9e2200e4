/*
 * Registers a placeholder scale of dims entries and normalises with whatever it holds at the call.
 */
#include "NN/RMSNorm.h"

#include "Array/Fast.h"

namespace nn {

RMSNorm::RMSNorm(std::int64_t dims, float eps)
    : eps_(eps) {
  weight_ = placeholder({checkPositive("RMSNorm", "dims", dims)});
  parameter("weight", weight_);
}

nd::Array RMSNorm::forward(const nd::Array &x) const {
  return nd::rmsNorm(x, weight_, eps_);
}

} // namespace nn
