#pragma once

#include "NN/Module.h"

#include <cstdint>

namespace nn {

// x / sqrt(mean(x²) + eps) · weight over the last axis, with `weight` [dims].
class RMSNorm : public Module {
public:
  RMSNorm(std::int64_t dims, float eps);

  // x [..., dims] to float32 [..., dims].
  nd::Array forward(const nd::Array &x) const;

  const nd::Array &weight() const { return weight_; }
  float eps() const { return eps_; }

private:
  float eps_;
  nd::Array weight_;
};

} // namespace nn
